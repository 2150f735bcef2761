// The item retrieval driven from a test's (or benchmark's) own thread: its
// cycle runs when the caller says so; the worker's loop never wakes for one.
#pragma once

#include <string>

#include "core/TRegs.h"
#include "sync/thread_folder_element_retrieve.h"

namespace cvtest {

class RetrieveProbe : public thread_folder_element_retrieve {
 public:
  RetrieveProbe(TURLInfo info, std::string profile)
      : thread_folder_element_retrieve(std::move(info), 3'600'000, std::move(profile)) {}
  void RunCycle() { Cycle(); }
};

// Points the settings at the server (user "user", password "secret"), makes
// `session` the host's session for the wrappers' address-book work, and
// empties the change and selection queues and both echo lists.
void PrepareRetrieval(TRegs& regs, const std::string& server_url, IMAPISession* session);

}  // namespace cvtest
