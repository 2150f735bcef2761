#include "sync/Unit_messages_distr.h"

#include <utility>

ThreadDistr::ThreadDistr(const std::vector<TEntryId>& list, TURLInfo info, std::string profile, int32_t start, int32_t end)
    : TBlockSender(list, std::move(info), std::move(profile), start, end, nullptr) {}

void ThreadDistr::SendBlock() {}
