// The contact sender: one block of changed contacts in one PROPPATCH, and
// the server's answer written back into the contacts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sync/TBlockSender.h"
#include "sync/change_request.h"

class TLibOlContact;

class ThreadContact : public TBlockSender, public TChangeKind {
 public:
  ThreadContact(const std::vector<TEntryId>& List, TURLInfo Info, std::string Profile, int32_t Start, int32_t End);

  // The field elements of a contact's set, in the order the server reads
  // them.
  static void WriteFields(TLibOlContact& contact, TChangeBody& body);

  // TChangeKind
  std::string_view Tag() const override;
  std::string_view AlertKind() const override { return "contact"; }
  void LogAccepted(const TChangeResponse& response) override;
  // The attachment check, before the write-back.
  void CheckAccepted(const TChangeResponse& response, IMAPIProp* object) override;

 protected:
  void SendBlock() override;
};
