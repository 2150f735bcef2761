/*
 * Resets the shared globals for a retrieval test: login settings first, then the session, then the
 * queues and echo lists, which drop anything an earlier test left.
 */
#include "support/retrieve_probe.h"

#include "core/Unit_GLOBALVARIABLE.h"

namespace cvtest {

void PrepareRetrieval(TRegs& regs, const std::string& server_url, IMAPISession* session) {
  regs.WriteString("", kRegUserName, "user");
  regs.WriteString("", kRegPassword, "secret");
  regs.WriteString("", kRegServer, server_url);
  MapiSession = ComPtr<IMAPISession>::Share(session);
  (void)MessageChangeQueue.TakeAll();
  (void)SelectedFolderQueue.TakeAll();
  bypass_messages.Clear();
  bypass_folders.Clear();
}

}  // namespace cvtest
