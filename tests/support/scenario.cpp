/*
 * Builds a client and a simulated server in one process. The constructor resets the process state,
 * creates the store and the server, seeds the server, and only then writes the settings, directory
 * cache and globals, since these are read from both. SyncReady is raised last and lowered first in
 * the destructor. The wall clock is set from the server's clock and both then move by the same
 * amounts. Debug lines come in through a sink and are kept under a mutex that the reading methods
 * take too.
 */
#include "support/scenario.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/TRegs.h"
#include "core/alert_lines.h"
#include "core/Unit_debugging.h"
#include "core/Unit_groupuser.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/common/clock.h"
#include "server/seed.h"

namespace cvtest {

namespace {

// Writes the directory cache as a finished directory load would have left it.
void PrimeDirectoryCache(const ServerState& state) {
  TGroupUser cache;
  std::string domain;
  std::vector<std::pair<std::string, std::string>> users, names, mails, groups;
  for (const auto& u : state.Users()) {
    std::string ids;
    // Joins the group ids with commas: "a" and "b" become "a,b", and a user in no group gets an
    // empty string.
    for (const auto& g : u.groups) ids += (ids.empty() ? "" : ",") + g;
    users.emplace_back(u.uid, ids);
    names.emplace_back(u.uid, DirectoryDisplayName(state, u.uid));
    mails.emplace_back(u.uid, u.mail);
    if (u.uid == "mailadmin") {
      size_t at = u.mail.find('@');
      domain = at == std::string::npos ? u.mail : u.mail.substr(at + 1);
    }
  }
  for (const auto& g : state.Groups()) {
    std::string members;
    for (const auto& m : g.members) members += (members.empty() ? "" : ",") + m;
    groups.emplace_back(g.uid, members);
  }
  cache.WriteValues(TGroupUser::kUsers, users);
  cache.WriteValues(TGroupUser::kUsersName, names);
  cache.WriteValues(TGroupUser::kUsersMail, mails);
  cache.WriteValues(TGroupUser::kGroups, groups);
  if (!domain.empty()) cache.WriteValue(TGroupUser::kInfo, TGroupUser::kDomain, domain);
}

}  // namespace

Scenario::Scenario() : Scenario(Options{}) {}

Scenario::Scenario(Options options) : options_(std::move(options)) {
  ResetProcessState();
  env_ = std::make_unique<StoreEnv>();
  sim_ = std::make_unique<SimulatedServer>();
  ServerState& st = sim_->state();
  if (!options_.no_seed) {
    if (options_.seed) {
      options_.seed(st);
    } else {
      SeedDemo(st);
    }
  }
  // A custom seed, or none, may leave the login user out. The password is set in either case, so
  // that a user the seed created with another password still matches the settings written below.
  if (!st.User(options_.user)) st.AddUser({.uid = options_.user, .password = options_.password});
  st.SetPassword(options_.user, options_.password);
  // Done after seeding, so that the wall clock also takes over any time the seed moved the state
  // to.
  cvplatform::SetWallClock(cvplatform::FromUnixMs(st.Now()));

  TRegs regs;
  regs.WriteString("", kRegUserName, options_.user);
  regs.WriteString("", kRegPassword, options_.password);
  regs.WriteString("", kRegServer, sim_->BaseUrl());
  PrimeDirectoryCache(st);

  ProfileName.Set(StoreEnv::kProfile);
  UserName.Set(options_.user);
  TimeZoneName.Set(options_.time_zone);
  ServerInfo.Set(Info());
  AlertList.Create();
  ResetRequestFailures();
  // A failed environment is not reported here; ok() tells the test. Only the trash id, which needs
  // the open store, is skipped.
  if (env_->ok()) {
    ComPtr<IMAPIFolder> trash;
    if (SUCCEEDED(open_wastebasket(env_->store(), trash)) && trash) TrashEntryId.Set(get_entryid_hex(trash.get()));
  }
  if (options_.keep_lines)
    set_debug_sink([this](std::string_view line) {
      std::lock_guard l(lines_mu_);
      lines_.emplace_back(line);
    });
  SyncReady = true;
}

Scenario::~Scenario() {
  SyncReady = false;
  // The sink holds a pointer to this object, so it has to go before the line list and its mutex
  // are destroyed.
  set_debug_sink({});
  ResetProcessState();
  TrashEntryId.Set({});
  cvplatform::UseRealWallClock();
  sim_.reset();
  env_.reset();
}

TURLInfo Scenario::Info() const {
  TURLInfo info;
  info.Server = sim_->BaseUrl();
  info.UserName = options_.user;
  info.Password = options_.password;
  return info;
}

void Scenario::Advance(int64_t ms) {
  sim_->state().Advance(ms);
  cvplatform::AdvanceWallClock(std::chrono::milliseconds(ms));
}

std::vector<std::string> Scenario::Lines() const {
  std::lock_guard l(lines_mu_);
  return lines_;
}

std::vector<std::string> Scenario::TakeLines() {
  std::lock_guard l(lines_mu_);
  // Reading and emptying happen under one lock, so a line written meanwhile is kept for the next
  // call and not lost.
  return std::exchange(lines_, {});
}

bool Scenario::HasLine(const std::string& text) const {
  std::lock_guard l(lines_mu_);
  return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
}

std::vector<std::string> Scenario::CompareTree() const {
  return CompareFolderTree(env_->store(), sim_->state(), options_.user);
}

std::vector<std::string> Scenario::CompareFolder(int64_t folder_id) const {
  return CompareFolderItems(env_->store(), sim_->state(), options_.user, folder_id);
}

}  // namespace cvtest
