#include "sync/Unit_messages_contact.h"

#include <utility>

ThreadContact::ThreadContact(const std::vector<TEntryId>& list, TURLInfo info, std::string profile, int32_t start, int32_t end)
    : TBlockSender(list, std::move(info), std::move(profile), start, end, "MAPILogonEx failed!") {}

void ThreadContact::SendBlock() {}
