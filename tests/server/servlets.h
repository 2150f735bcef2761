// The servlets of the simulated server, answering from a ServerState:
//
//   servlet/webdav.folders      PROPFIND (tree since a stamp), PROPPATCH (create, change, move, delete)
//   servlet/webdav.groupuser    PROPFIND (users, groups, resources, resource groups since a stamp)
//   servlet/webdav.calendar     PROPFIND (one folder's changes since a stamp), PROPPATCH (sets,
//   servlet/webdav.tasks          occurrence sets, deletions; one response per set, in set order)
//   servlet/webdav.contacts       and the single-object lookup by cv:object_id (contacts)
//   servlet/webdav.attachments  GET, PUT, DELETE (headers filename, module, target_id, object_id)
//   cvadmin/ServletServer       XML-RPC POST: Sys.changeCVUserPassword, Imap.getSieveScriptList
//
// Requests are authenticated against the state's users (Basic, 401
// challenge); what a user sees and may change follows the folders'
// permissions. tests/server/README.md lists how the server decides where
// the client's side leaves it open.
//
//   cvtest::SimulatedServer sim;               // http on loopback, manual clock
//   sim.state().AddUser({.uid = "anna", .password = "pw"});
//   cvtest::SeedDemo(sim.state());             // or a seed of one's own
//   sim.RefuseNextSets(cvtest::kContactsServlet, 1, "409", "Locked");
//   ... TURLInfo info; info.Server = sim.BaseUrl(); ...
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/groupware_server.h"
#include "server/server_state.h"

namespace cvtest {

// Knobs of the servlets themselves (those of the transport are Faults).
struct SetRefusal {
  std::string path;  // servlet path; empty: every servlet
  int count = 0;     // how many sets are refused
  std::string status = "409";
  std::string description = "Refused";
};

// Routes every servlet of server to state. state must outlive the routes.
class Servlets {
 public:
  Servlets(GroupwareServer& server, ServerState& state);
  ~Servlets();
  Servlets(const Servlets&) = delete;
  Servlets& operator=(const Servlets&) = delete;

  // The next count sets sent to path (PROPPATCH) are refused with status and
  // description and change nothing; later sets are carried out.
  // The same for uploads (PUT) with path kAttachmentsServlet: each refused
  // upload answers inside its 207 and stores nothing.
  void RefuseNextSets(std::string path, int count, std::string status = "409",
                      std::string description = "Refused");
  // Whether a re-upload (header object_id) keeps the attachment's id (the
  // default) or makes a new attachment with a new id, leaving the old one as
  // it is until it is deleted.
  void SetReuploadKeepsId(bool keep);
  // Runs action once, when the next change request (PROPPATCH) to path
  // arrives, before its sets are carried out: what happens while a request
  // travels (with the attachments servlet's path: an upload). The action
  // runs on the server's thread.
  void OnNextChangeRequest(std::string path, std::function<void()> action);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A server with a state and its servlets, as tests and the program use it.
class SimulatedServer {
 public:
  explicit SimulatedServer(GroupwareServer::Options options = {});
  ServerState& state() { return state_; }
  GroupwareServer& server() { return *server_; }
  Servlets& servlets() { return *servlets_; }
  std::string BaseUrl() const { return server_->BaseUrl(); }
  void RefuseNextSets(std::string path, int count, std::string status = "409",
                      std::string description = "Refused") {
    servlets_->RefuseNextSets(std::move(path), count, std::move(status), std::move(description));
  }

 private:
  ServerState state_;
  std::unique_ptr<GroupwareServer> server_;
  std::unique_ptr<Servlets> servlets_;
};

// The answer text of the servlets for one object or folder, as a test reads
// them without HTTP. user: whose view (for "shared" folders).
std::string FolderResponseXml(const ServerFolder& folder);
std::string ObjectResponseXml(const ServerState& state, const ServerObject& object);

}  // namespace cvtest
