#include "sync/Unit_messages_appointment.h"

#include <stdexcept>
#include <utility>

ThreadAppoinment::ThreadAppoinment(const std::vector<TEntryId>& list, TURLInfo info, std::string profile,
                                   int32_t start, int32_t end)
    : TBlockSender(list, std::move(info), std::move(profile), start, end, "MAPILogonEx failed!") {}

void ThreadAppoinment::SendBlock() {
  // Not built yet: the block fails before sending, so its appointments end
  // with alert lines after the dispatcher's attempts instead of waiting for
  // ever.
  throw std::logic_error("appointments cannot be sent yet");
}
