#include "sync/Unit_messages_appointment.h"

#include <utility>

ThreadAppoinment::ThreadAppoinment(const std::vector<TEntryId>& list, TURLInfo info, std::string profile,
                                   int32_t start, int32_t end)
    : TBlockSender(list, std::move(info), std::move(profile), start, end, "MAPILogonEx failed!") {}

void ThreadAppoinment::SendBlock() {
  // Appointments are not sent yet: the block stays undelivered and waits.
}
