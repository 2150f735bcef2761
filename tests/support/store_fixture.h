// A test fixture with a private message store: a fresh $CVLINK_HOME, a new
// profile "cvtest" with a new default store, a logged-on session and that
// store open. Derive from StoreFixture (TEST_F) or use StoreEnv directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/mapi.h"
#include "support/advise_sink.h"
#include "support/item_props.h"
#include "support/temp_home.h"

namespace cvtest {

// Flags the workers pass to MAPILogonEx.
constexpr ULONG kWorkerLogonFlags = MAPI_NO_MAIL | MAPI_EXTENDED | MAPI_ALLOW_OTHERS;

class StoreEnv {
 public:
  static constexpr const char* kProfile = "cvtest";

  // Makes the home, initialises MAPI, creates the profile and logs on.
  // ok() tells whether all of that worked.
  StoreEnv();
  ~StoreEnv();
  StoreEnv(const StoreEnv&) = delete;
  StoreEnv& operator=(const StoreEnv&) = delete;

  bool ok() const { return static_cast<bool>(store_); }
  IMAPISession* session() const { return session_.get(); }
  IMsgStore* store() const { return store_.get(); }
  const TempHome& home() const { return *home_; }

  // A further session on the same profile and its default store.
  ComPtr<IMAPISession> Logon(ULONG flags = kWorkerLogonFlags) const;
  static ComPtr<IMsgStore> OpenDefaultStore(IMAPISession* session);

  // The root folder (empty entry id) of the store.
  ComPtr<IMAPIFolder> Root(IMsgStore* store = nullptr) const;
  // A special folder by the tag of its entry id: the store's
  // PR_IPM_SUBTREE_ENTRYID, PR_IPM_OUTBOX_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID,
  // or the root's PR_IPM_APPOINTMENT/CONTACT/TASK_ENTRYID. Opened read-write.
  ComPtr<IMAPIFolder> Special(ULONG tag, IMsgStore* store = nullptr) const;
  ComPtr<IMAPIFolder> OpenFolder(const std::vector<uint8_t>& entry_id, IMsgStore* store = nullptr) const;
  ComPtr<IMessage> OpenMessage(const std::vector<uint8_t>& entry_id, IMsgStore* store = nullptr) const;

 private:
  std::unique_ptr<TempHome> home_;
  bool initialized_ = false;
  ComPtr<IMAPISession> session_;
  ComPtr<IMsgStore> store_;
};

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  IMAPISession* session() const { return env_->session(); }
  IMsgStore* store() const { return env_->store(); }
  StoreEnv& env() { return *env_; }

 private:
  std::unique_ptr<StoreEnv> env_;
};

// --- store helpers for tests (property reads and writes: support/item_props.h)
std::vector<uint8_t> EntryIdOf(IMAPIProp* obj);
// A new message in the folder with a subject, saved (KEEP_OPEN_READWRITE).
ComPtr<IMessage> CreateSavedMessage(IMAPIFolder* folder, const std::string& subject);
// A new subfolder (FOLDER_GENERIC); nullptr on failure.
ComPtr<IMAPIFolder> CreateSubfolder(IMAPIFolder* parent, const std::string& name, HRESULT* result = nullptr);
// Every row of the folder's contents (or hierarchy) table with the columns.
RowSetPtr AllRows(IMAPITable* table, std::vector<ULONG> columns, LPSRestriction restriction = nullptr);

}  // namespace cvtest
