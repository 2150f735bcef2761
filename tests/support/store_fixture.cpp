/*
 * Sets up a private MAPI profile and store, and offers helpers to open and create objects in it.
 * The constructor works in stages and returns at the first failure; since the store is opened
 * last, an open store means that every stage worked. The destructor releases things in reverse.
 * Folder and message lookups go through one typed open function, and a null store argument stands
 * for the environment's own store.
 */
#include "support/store_fixture.h"

#include <cstring>

namespace cvtest {

StoreEnv::StoreEnv() : home_(std::make_unique<TempHome>()) {
  // Returning here leaves initialized_ false, so the destructor does not call MAPIUninitialize
  // without a matching MAPIInitialize.
  if (FAILED(MAPIInitialize(nullptr))) return;
  initialized_ = true;
  {
    // The inner scope releases the profile administration object before the logon.
    ComPtr<IProfAdmin> admin;
    if (FAILED(MAPIAdminProfiles(0, admin.put()))) return;
    if (FAILED(admin->CreateProfile(const_cast<LPSTR>(kProfile), nullptr, 0, 0))) return;
  }
  session_ = Logon();
  if (session_) store_ = OpenDefaultStore(session_.get());
}

StoreEnv::~StoreEnv() {
  // The store belongs to the session and both need MAPI, hence this order. The temporary home is a
  // member and so outlives this body: its folder is removed only after MAPI has shut down.
  store_.reset();
  if (session_) session_->Logoff(0, 0, 0);
  session_.reset();
  if (initialized_) MAPIUninitialize();
}

ComPtr<IMAPISession> StoreEnv::Logon(ULONG flags) const {
  ComPtr<IMAPISession> s;
  // MAPI_NEW_SESSION asks for a session of its own instead of joining an existing shared one.
  if (FAILED(MAPILogonEx(0, const_cast<LPSTR>(kProfile), nullptr, flags | MAPI_NEW_SESSION, s.put()))) return {};
  return s;
}

ComPtr<IMsgStore> StoreEnv::OpenDefaultStore(IMAPISession* session) {
  if (!session) return {};
  ComPtr<IMAPITable> table;
  if (FAILED(session->GetMsgStoresTable(0, table.put()))) return {};
  RowSetPtr rows = AllRows(table.get(), {PR_ENTRYID, PR_DEFAULT_STORE});
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SRow& row = rows[i];
    // Columns come back in the order requested: 0 is the entry id, 1 the default flag. A row
    // lacking the flag carries an error tag in that place, so the tag is compared before the value
    // is read.
    if (row.lpProps[1].ulPropTag != PR_DEFAULT_STORE || !row.lpProps[1].Value.b) continue;
    ComPtr<IMsgStore> store;
    const SBinary& eid = row.lpProps[0].Value.bin;
    if (SUCCEEDED(session->OpenMsgStore(0, eid.cb, reinterpret_cast<LPENTRYID>(eid.lpb), nullptr,
                                        MDB_NO_DIALOG | MAPI_BEST_ACCESS | MDB_WRITE, store.put())))
      return store;
  }
  return {};
}

ComPtr<IMAPIFolder> StoreEnv::Root(IMsgStore* store) const {
  // An empty entry id makes OpenEntry return the store's root folder.
  return OpenFolder({}, store);
}

ComPtr<IMAPIFolder> StoreEnv::Special(ULONG tag, IMsgStore* store) const {
  if (!store) store = store_.get();
  std::optional<std::vector<uint8_t>> eid;
  // These three ids are properties of the store object; other tags are looked up on the root
  // folder. If the property is absent, the result is a null pointer.
  if (tag == PR_IPM_SUBTREE_ENTRYID || tag == PR_IPM_OUTBOX_ENTRYID || tag == PR_IPM_WASTEBASKET_ENTRYID) {
    eid = ReadBinary(store, tag);
  } else if (auto root = Root(store)) {
    eid = ReadBinary(root.get(), tag);
  }
  return eid ? OpenFolder(*eid, store) : ComPtr<IMAPIFolder>();
}

namespace {

// Opens an entry of the store and hands it back only when it is of the
// expected object type.
template <class T>
ComPtr<T> OpenEntryAs(IMsgStore* store, const std::vector<uint8_t>& entry_id, ULONG expected_type) {
  // The object type is checked before the cast, because a message id passed to OpenFolder would
  // otherwise be used through the wrong interface. On a match, detach hands the one reference to
  // the returned pointer; on a mismatch, unk releases it.
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  if (FAILED(store->OpenEntry(static_cast<ULONG>(entry_id.size()),
                              reinterpret_cast<LPENTRYID>(const_cast<uint8_t*>(entry_id.data())), nullptr,
                              MAPI_MODIFY | MAPI_BEST_ACCESS, &type, unk.put())) ||
      type != expected_type)
    return {};
  return ComPtr<T>(static_cast<T*>(unk.detach()));
}

}  // namespace

ComPtr<IMAPIFolder> StoreEnv::OpenFolder(const std::vector<uint8_t>& entry_id, IMsgStore* store) const {
  return OpenEntryAs<IMAPIFolder>(store ? store : store_.get(), entry_id, MAPI_FOLDER);
}

ComPtr<IMessage> StoreEnv::OpenMessage(const std::vector<uint8_t>& entry_id, IMsgStore* store) const {
  return OpenEntryAs<IMessage>(store ? store : store_.get(), entry_id, MAPI_MESSAGE);
}

void StoreFixture::SetUp() {
  env_ = std::make_unique<StoreEnv>();
  // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use the store
  // without checking it. TearDown still runs.
  ASSERT_TRUE(env_->ok()) << "could not create the test profile and store";
}

void StoreFixture::TearDown() { env_.reset(); }


std::vector<uint8_t> EntryIdOf(IMAPIProp* obj) { return ReadBinary(obj, PR_ENTRYID).value_or(std::vector<uint8_t>{}); }

ComPtr<IMessage> CreateSavedMessage(IMAPIFolder* folder, const std::string& subject) {
  ComPtr<IMessage> msg;
  if (FAILED(folder->CreateMessage(nullptr, 0, msg.put()))) return {};
  if (FAILED(PutStr(msg.get(), PR_SUBJECT, subject))) return {};
  if (FAILED(msg->SaveChanges(KEEP_OPEN_READWRITE))) return {};
  return msg;
}

ComPtr<IMAPIFolder> CreateSubfolder(IMAPIFolder* parent, const std::string& name, HRESULT* result) {
  ComPtr<IMAPIFolder> folder;
  HRESULT hr = parent->CreateFolder(FOLDER_GENERIC, const_cast<char*>(name.c_str()), nullptr, nullptr, 0,
                                    folder.put());
  // Lets a test that expects a refusal, such as a duplicate name, see the exact code.
  if (result) *result = hr;
  return folder;
}

RowSetPtr AllRows(IMAPITable* table, std::vector<ULONG> columns, LPSRestriction restriction) {
  RowSetPtr rows;
  if (!table) return rows;
  MapiBuffer<SPropTagArray> cols;
  // The tag array has a variable length, so its size is computed from the column count. A nonzero
  // return means that the allocation failed, and the empty row set goes back.
  if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(columns.size())), reinterpret_cast<void**>(cols.put())))
    return rows;
  cols->cValues = static_cast<ULONG>(columns.size());
  std::memcpy(cols->aulPropTag, columns.data(), columns.size() * sizeof(ULONG));
  HrQueryAllRows(table, cols.get(), restriction, nullptr, 0, rows.put());
  return rows;
}

}  // namespace cvtest
