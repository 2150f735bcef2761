// The distribution-list sender: one block of changed lists in one
// PROPPATCH to the contacts servlet, and the server's answer written back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sync/TBlockSender.h"
#include "sync/change_request.h"

class TLibOlDistribution;

class ThreadDistr : public TBlockSender, public TChangeKind {
 public:
  ThreadDistr(const std::vector<TEntryId>& List, TURLInfo Info, std::string Profile, int32_t Start, int32_t End);

  // The field elements of a list's set; member contacts are opened through
  // `session`.
  static void WriteFields(TLibOlDistribution& list, IMAPISession* session, TChangeBody& body);
  // A member's name as the server keeps it: the display text of a member
  // tied to a contact is "name (address)", and the " (address)" goes.
  static std::string MemberName(const std::string& display, const std::string& address);

  // TChangeKind
  std::string_view Tag() const override;
  std::string_view AlertKind() const override { return "distr"; }
  void LogAccepted(const TChangeResponse& response) override;
  void LogRefused(const TChangeResponse& response, const std::string& status,
                  const std::string& description) override;

 protected:
  void SendBlock() override;
};
