// The task sender: one block of changed tasks in one PROPPATCH, and the
// server's answer written back into the tasks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sync/TBlockSender.h"
#include "sync/change_request.h"

class TLibOlTask;

class ThreadTask : public TBlockSender, public TChangeKind {
 public:
  ThreadTask(const std::vector<TEntryId>& List, TURLInfo Info, std::string Profile, int32_t Start, int32_t End);

  // The field elements of a task's set, in the order the server reads them.
  static void WriteFields(TLibOlTask& task, TChangeBody& body);

  // TChangeKind
  std::string_view Tag() const override;
  std::string_view AlertKind() const override { return "task"; }
  // An assigned task's mode and state set right, saved with its `objectid`.
  bool AmendAccepted(const TChangeResponse& response, IMAPIProp* object) override;
  // The attachment check, before the write-back.
  void CheckAccepted(const TChangeResponse& response, IMAPIProp* object) override;

 protected:
  void SendBlock() override;
};
