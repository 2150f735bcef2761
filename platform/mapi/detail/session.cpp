// Sessions, the address book, profile administration and profile sections,
// and the session functions.
#include <cstring>
#include <mutex>

#include "platform/common/paths.h"
#include "platform/common/unicode.h"
#include "platform/mapi/detail/objects.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/store_admin.h"

namespace cvplatform::mapi::detail {

namespace {

// Guards g_init_count, which MAPIInitialize raises and MAPIUninitialize lowers. MAPILogonEx and
// MAPIAdminProfiles refuse to work while it is zero; sessions already open do not look at it
// again.
std::mutex g_init_mu;
int g_init_count = 0;

bool Initialized() {
  std::lock_guard lock(g_init_mu);
  return g_init_count > 0;
}

// A null pointer gives an empty string whatever the count says, so two null entry ids compare
// equal. The count sets the length, so zero bytes inside an id are kept.
std::string Bytes(const void* p, ULONG cb) { return p ? std::string(static_cast<const char*>(p), cb) : std::string(); }

// The shared QueryInterface of the session, the address book and the profile administration.
// Callers pass `this` already cast to the interface they serve, because the classes have two
// bases; that same pointer answers for IUnknown and for each listed id. The result is set to null
// before the test, so a refused query leaves no stale pointer.
template <class T>
HRESULT Query(T* self, REFIID riid, void** ppv, std::initializer_list<IID> iids) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  bool ok = riid == IID_IUnknown;
  for (const IID& i : iids) ok = ok || riid == i;
  if (!ok) return E_NOINTERFACE;
  *ppv = self;
  // The new reference belongs to the caller, who must release it.
  self->AddRef();
  return S_OK;
}

// A read-only object with fixed properties: a one-off address.
class MailUserImpl : public PropObject<IMailUser> {
 public:
  explicit MailUserImpl(PropMap props) : props_(std::move(props)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return QueryFor(riid, ppv, {IID_IMailUser}); }
  // Changes are refused at each of the ways in: here, in Apply and in Writable.
  HRESULT SaveChanges(ULONG) override { return MAPI_E_NO_ACCESS; }

 protected:
  // The properties do not change after construction, so the object's own map is handed out and the
  // scratch map is left alone. The pointer is good for as long as this object lives.
  HRESULT Visible(PropMap&, const PropMap*& out) override {
    out = &props_;
    return S_OK;
  }
  bool Computed(ULONG, Value*) override { return false; }
  std::vector<ULONG> ComputedTags() override { return {}; }
  HRESULT Apply(const PropMap&, const std::vector<ULONG>&) override { return MAPI_E_NO_ACCESS; }
  HRESULT Writable() override { return MAPI_E_NO_ACCESS; }
  StoreCore* Core() override { return nullptr; }

 private:
  PropMap props_;
};

// A profile section; the global one also answers PR_PROFILE_NAME.
class ProfSectImpl : public PropObject<IProfSect> {
 public:
  ProfSectImpl(ProfileInfo profile, MAPIUID uid, bool writable)
      : profile_(std::move(profile)), uid_(uid), writable_(writable) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return QueryFor(riid, ppv, {IID_IProfSect}); }
  // Nothing is pending here: Apply passes changes on to Profiles::WriteSection at once.
  HRESULT SaveChanges(ULONG) override { return S_OK; }

 protected:
  // The section is loaded again on each call, into the caller's map, and nothing is kept in this
  // object. The pointer handed back is therefore good only as long as that map is.
  HRESULT Visible(PropMap& scratch, const PropMap*& out) override {
    out = &scratch;
    return Profiles::LoadSection(profile_.id, uid_, &scratch);
  }
  bool Global() const { return std::memcmp(uid_.ab, pbGlobalProfileSectionGuid.ab, 16) == 0; }
  // The tag is compared by its id without the type, so a caller asking for the name as Unicode
  // also gets an answer, and the value it gets is typed PT_STRING8.
  bool Computed(ULONG tag, Value* out) override {
    if (PROP_ID(tag) != PROP_ID(PR_PROFILE_NAME) || !Global()) return false;
    *out = Value::Bytes(PT_STRING8, profile_.name);
    return true;
  }
  std::vector<ULONG> ComputedTags() override {
    return Global() ? std::vector<ULONG>{PR_PROFILE_NAME} : std::vector<ULONG>{};
  }
  HRESULT Apply(const PropMap& set, const std::vector<ULONG>& remove) override {
    return Profiles::WriteSection(profile_.id, uid_, set, remove);
  }
  // Fixed when the section is opened: OpenProfileSection sets it from MAPI_MODIFY.
  HRESULT Writable() override { return writable_ ? S_OK : MAPI_E_NO_ACCESS; }
  StoreCore* Core() override { return nullptr; }

 private:
  ProfileInfo profile_;
  MAPIUID uid_;
  bool writable_;
};

// A one-off entry opens as a read-only mail user; MAPI_E_INVALID_ENTRYID
// when the bytes are not a one-off.
HRESULT OpenOneOff(ULONG cb, LPENTRYID eid, LPCIID iid, ULONG* type, LPUNKNOWN* out) {
  OneOff o;
  // This code tells callers to try another kind of entry id; any other failure below means the
  // bytes were a one-off and the search must stop.
  if (!ParseOneOff(eid, cb, &o)) return MAPI_E_INVALID_ENTRYID;
  PropMap props;
  props[PROP_ID(PR_DISPLAY_NAME)] = Value::Bytes(PT_STRING8, o.name);
  props[PROP_ID(PR_ADDRTYPE)] = Value::Bytes(PT_STRING8, o.type);
  props[PROP_ID(PR_EMAIL_ADDRESS)] = Value::Bytes(PT_STRING8, o.address);
  // The caller's own bytes are kept as the entry id, so the id read back from the object equals
  // the one it was opened with.
  props[PROP_ID(PR_ENTRYID)] = Value::Bytes(PT_BINARY, Bytes(eid, cb));
  props[PROP_ID(PR_OBJECT_TYPE)] = Value::Long(PT_LONG, MAPI_MAILUSER);
  // Owned by the ComPtr, so that an interface the object does not have ends in its release and not
  // in a leak.
  ComPtr<IUnknown> user(static_cast<IMailUser*>(new MailUserImpl(std::move(props))));
  if (HRESULT hr = HandOut(user.get(), iid, out); FAILED(hr)) return hr;
  if (type) *type = MAPI_MAILUSER;
  return S_OK;
}

// The address book keeps no entries of its own. It opens one-off addresses itself and passes other
// entry ids on to the session, on which it holds a reference so that the session outlives it.
class AddrBookImpl : public IAddrBook, public RefCounted {
 public:
  explicit AddrBookImpl(IMAPISession* session) : session_(ComPtr<IMAPISession>::Share(session)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return Query(static_cast<IAddrBook*>(this), riid, ppv, {IID_IAddrBook});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT GetLastError(HRESULT hr, ULONG flags, LPMAPIERROR* out) override { return MakeLastError(hr, "", flags, out); }

  HRESULT OpenEntry(ULONG cb, LPENTRYID eid, LPCIID iid, ULONG flags, ULONG* type, LPUNKNOWN* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    // Only "not a one-off" goes on to the session. A one-off asked for by an interface it lacks
    // fails here with that error, rather than with a misleading one from a second search.
    if (HRESULT hr = OpenOneOff(cb, eid, iid, type, out); hr != MAPI_E_INVALID_ENTRYID) return hr;
    return session_->OpenEntry(cb, eid, iid, flags, type, out);
  }
  // Ids are equal when their lengths and bytes are; nothing is opened or looked up to decide it.
  HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG, ULONG* result) override {
    if (!result) return MAPI_E_INVALID_PARAMETER;
    *result = Bytes(e1, cb1) == Bytes(e2, cb2);
    return S_OK;
  }
  HRESULT CreateOneOff(LPSTR name, LPSTR type, LPSTR address, ULONG flags, ULONG* cb, LPENTRYID* out) override;
  HRESULT ResolveName(ULONG_PTR, ULONG flags, LPSTR, LPADRLIST list) override;

 private:
  ComPtr<IMAPISession> session_;
};

// A logon to one profile, which stays the same for the life of the object. The methods that open
// something ask Live first and record many of their failures through Fail, which is where
// GetLastError finds its context. The mutex guards the logoff mark and the last error, not the
// stores, which lock for themselves.
class SessionImpl : public IMAPISession, public RefCounted {
 public:
  explicit SessionImpl(ProfileInfo profile) : profile_(std::move(profile)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return Query(static_cast<IMAPISession*>(this), riid, ppv, {IID_IMAPISession});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  HRESULT GetLastError(HRESULT hr, ULONG flags, LPMAPIERROR* out) override {
    std::string ctx;
    {
      // The context is given only when the caller asks about the error recorded last; for another
      // code it stays empty. It is copied under the lock and the message is built after the lock
      // is released.
      std::lock_guard lock(mu_);
      if (hr == last_hr_) ctx = last_context_;
    }
    return MakeLastError(hr, ctx, flags, out);
  }

  HRESULT GetMsgStoresTable(ULONG, LPMAPITABLE* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    if (HRESULT hr = Live(); FAILED(hr)) return hr;
    // Copied so that the table's function captures the profile's id and not the session: the table
    // may outlive the session.
    const int64_t profile = profile_.id;
    *out = new TableImpl(
        [profile](const std::vector<ULONG>&) {
          std::vector<PropMap> rows;
          for (const StoreInfo& s : Profiles::Stores(profile)) {
            // A store's entry id: four zero flag bytes, the provider's uid and the store's uid, 4
            // + 16 + 16 = 36 bytes. It must agree with StoreCore::StoreEntryId, or OpenMsgStore
            // would refuse the ids listed here.
            std::string eid(4, '\0');
            eid += UidBytes(kStoreProviderUid);
            eid += UidBytes(s.uid);
            PropMap row;
            row[PROP_ID(PR_ENTRYID)] = Value::Bytes(PT_BINARY, eid);
            row[PROP_ID(PR_DISPLAY_NAME)] = Value::Bytes(PT_STRING8, s.display_name);
            row[PROP_ID(PR_DEFAULT_STORE)] = Value::Bool(s.is_default);
            row[PROP_ID(PR_RECORD_KEY)] = Value::Bytes(PT_BINARY, UidBytes(s.uid));
            row[PROP_ID(PR_INSTANCE_KEY)] = Value::Bytes(PT_BINARY, UidBytes(s.uid));
            row[PROP_ID(PR_MDB_PROVIDER)] = Value::Bytes(PT_BINARY, UidBytes(kStoreProviderUid));
            row[PROP_ID(PR_RESOURCE_FLAGS)] = Value::Long(PT_LONG, s.is_default ? STATUS_DEFAULT_STORE : 0);
            row[PROP_ID(PR_PROVIDER_DISPLAY)] = Value::Bytes(PT_STRING8, "Local message store");
            rows.push_back(std::move(row));
          }
          return rows;
        },
        {PR_ENTRYID, PR_DISPLAY_NAME, PR_DEFAULT_STORE, PR_RECORD_KEY});
    return S_OK;
  }

  HRESULT OpenMsgStore(ULONG_PTR, ULONG cb, LPENTRYID eid, LPCIID iid, ULONG flags, LPMDB* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (HRESULT hr = Live(); FAILED(hr)) return hr;
    Uid uid;
    // The id of a folder or message is refused here even when its store is in the profile;
    // OpenEntry is the way to those.
    if (!StoreCore::LooksLikeStoreEntryId(eid, cb, &uid)) return Fail(MAPI_E_INVALID_ENTRYID, "OpenMsgStore");
    if (iid && *iid != IID_IMsgStore && *iid != IID_IMAPIProp && *iid != IID_IUnknown)
      return Fail(MAPI_E_INTERFACE_NOT_SUPPORTED, "OpenMsgStore");
    return OpenStore(uid, flags, out);
  }

  HRESULT OpenAddressBook(ULONG_PTR, LPCIID, ULONG, LPADRBOOK* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (HRESULT hr = Live(); FAILED(hr)) return hr;
    *out = new AddrBookImpl(this);
    return S_OK;
  }

  // MAPI_MODIFY decides whether the section takes writes. A null interface id is accepted and
  // means the plain profile section.
  HRESULT OpenProfileSection(LPMAPIUID uid, LPCIID iid, ULONG flags, LPPROFSECT* out) override {
    if (!out || !uid) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (HRESULT hr = Live(); FAILED(hr)) return hr;
    if (iid && *iid != IID_IProfSect && *iid != IID_IMAPIProp && *iid != IID_IUnknown)
      return MAPI_E_INTERFACE_NOT_SUPPORTED;
    *out = new ProfSectImpl(profile_, *uid, flags & MAPI_MODIFY);
    return S_OK;
  }

  // Tries the forms of entry id in turn: a wrapped contact, a one-off address, an object in a
  // store, a store. An id of none of these forms is invalid. The type is written by whichever
  // branch opens the entry.
  HRESULT OpenEntry(ULONG cb, LPENTRYID eid, LPCIID iid, ULONG flags, ULONG* type, LPUNKNOWN* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (HRESULT hr = Live(); FAILED(hr)) return hr;
    const auto* b = reinterpret_cast<const uint8_t*>(eid);
    // A distribution-list member that points to a contact: open the contact.
    if (b && cb > 21 && std::memcmp(b + 4, WRAPPED_CONTACT_ENTRY_UID.ab, 16) == 0)
      return OpenEntry(cb - 21, reinterpret_cast<LPENTRYID>(const_cast<uint8_t*>(b + 21)), iid, flags, type, out);
    if (HRESULT hr = OpenOneOff(cb, eid, iid, type, out); hr != MAPI_E_INVALID_ENTRYID) return hr;
    Uid uid;
    if (StoreCore::LooksLikeObjectEntryId(eid, cb, &uid)) {
      ComPtr<IMsgStore> store;
      // The store is opened with the best access there is; the caller's flags apply to the object.
      // A store that is not in the profile makes the id invalid, as the caller named an object and
      // not a store.
      HRESULT hr = OpenStore(uid, MAPI_BEST_ACCESS, store.put());
      if (FAILED(hr)) return hr == MAPI_E_NOT_FOUND ? Fail(MAPI_E_INVALID_ENTRYID, "OpenEntry") : hr;
      hr = store->OpenEntry(cb, eid, iid, flags, type, out);
      return FAILED(hr) ? Fail(hr, "OpenEntry") : hr;
    }
    if (StoreCore::LooksLikeStoreEntryId(eid, cb, &uid)) {
      ComPtr<IMsgStore> store;
      HRESULT hr = OpenStore(uid, flags, store.put());
      // OpenStore has recorded its own context by now; this replaces it, so that GetLastError
      // names the call that was made.
      if (FAILED(hr)) return Fail(hr, "OpenEntry");
      if (HRESULT h = HandOut(store.get(), iid, out); FAILED(h)) return h;
      if (type) *type = MAPI_STORE;
      return S_OK;
    }
    return Fail(MAPI_E_INVALID_ENTRYID, "OpenEntry");
  }

  HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG, ULONG* result) override {
    if (!result) return MAPI_E_INVALID_PARAMETER;
    *result = Bytes(e1, cb1) == Bytes(e2, cb2);
    return S_OK;
  }

  // Only sets the mark. Objects handed out before are not closed here, while later calls that ask
  // Live get MAPI_E_END_OF_SESSION.
  HRESULT Logoff(ULONG_PTR, ULONG, ULONG) override {
    std::lock_guard lock(mu_);
    logged_off_ = true;
    return S_OK;
  }

 private:
  // Takes the mutex itself, so it must not be called with mu_ held. The same goes for Fail.
  HRESULT Live() {
    std::lock_guard lock(mu_);
    return logged_off_ ? MAPI_E_END_OF_SESSION : S_OK;
  }
  // Hands its code back so that callers can record and return in one step.
  HRESULT Fail(HRESULT hr, std::string ctx) {
    std::lock_guard lock(mu_);
    last_hr_ = hr;
    last_context_ = std::move(ctx);
    return hr;
  }
  // Finds the file through the profile's list by the store's uid. An unknown uid gives
  // MAPI_E_NOT_FOUND, which OpenEntry turns into an invalid entry id.
  HRESULT OpenStore(const Uid& uid, ULONG flags, LPMDB* out) {
    for (const StoreInfo& s : Profiles::Stores(profile_.id)) {
      if (s.uid != uid) continue;
      auto core = StoreCore::Get(s.file);
      // The uid inside the file must be the one the profile lists: another store put at the same
      // path is refused rather than opened in its place.
      if (!core || core->uid() != uid) return Fail(MAPI_E_CORRUPT_STORE, "OpenMsgStore");
      return NewMsgStore(std::move(core), s, flags, out);
    }
    return Fail(MAPI_E_NOT_FOUND, "OpenMsgStore");
  }

  const ProfileInfo profile_;
  std::mutex mu_;
  bool logged_off_ = false;
  HRESULT last_hr_ = S_OK;
  std::string last_context_;
};

// Keeps no state: profile changes go straight to Profiles, and the table's function captures
// nothing, so the table does not depend on this object.
class ProfAdminImpl : public IProfAdmin, public RefCounted {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return Query(static_cast<IProfAdmin*>(this), riid, ppv, {IID_IProfAdmin});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT GetLastError(HRESULT hr, ULONG flags, LPMAPIERROR* out) override { return MakeLastError(hr, "", flags, out); }

  HRESULT GetProfileTable(ULONG, LPMAPITABLE* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = new TableImpl(
        [](const std::vector<ULONG>&) {
          std::vector<PropMap> rows;
          for (const ProfileInfo& p : Profiles::List()) {
            PropMap row;
            row[PROP_ID(PR_DISPLAY_NAME)] = Value::Bytes(PT_STRING8, p.name);
            row[PROP_ID(PR_DEFAULT_PROFILE)] = Value::Bool(p.is_default);
            rows.push_back(std::move(row));
          }
          return rows;
        },
        {PR_DISPLAY_NAME, PR_DEFAULT_PROFILE});
    return S_OK;
  }
  HRESULT CreateProfile(LPSTR name, LPSTR, ULONG_PTR, ULONG flags) override {
    if (!name) return MAPI_E_INVALID_PARAMETER;
    // Names are narrow strings here; wide ones are refused rather than read as narrow.
    if (flags & MAPI_UNICODE) return MAPI_E_BAD_CHARWIDTH;
    return Profiles::Create(name);
  }
  HRESULT DeleteProfile(LPSTR name, ULONG) override {
    if (!name) return MAPI_E_INVALID_PARAMETER;
    return Profiles::Delete(name);
  }
  HRESULT SetDefaultProfile(LPSTR name, ULONG) override {
    if (!name) return MAPI_E_INVALID_PARAMETER;
    return Profiles::SetDefault(name);
  }
};

// Low byte first whatever the machine's own order: 0x1234 is written as 34 12.
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Goes through UTF-8 so that the width of wchar_t does not matter. A character above U+FFFF comes
// out as a surrogate pair, four bytes.
std::string Utf16Le(const std::wstring& w) {
  std::string out;
  for (char16_t u : Utf8ToUtf16(WideToUtf8(w))) PutU16(out, static_cast<uint16_t>(u));
  return out;
}

// The length counts 16-bit units, so twice as many bytes are read. They are put together byte by
// byte, which needs no alignment of the pointer.
std::string FromUtf16Le(const uint8_t* p, size_t units) {
  std::u16string text;
  for (size_t i = 0; i < units; ++i) text.push_back(static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
  return Utf16ToUtf8(text);
}

}  // namespace

// The layout ParseOneOff reads: four zero bytes, the uid, version and flags of two bytes each,
// then three texts ended by a zero. With name "A", type "SMTP" and address "a@b" that is 24 + 2 +
// 5 + 4 = 35 bytes.
std::string MakeOneOff(const std::string& name, const std::string& type, const std::string& address,
                       bool no_rich_info) {
  std::string e(4, '\0');
  e.append(reinterpret_cast<const char*>(MAPI_ONE_OFF_UID.ab), 16);
  PutU16(e, 0);  // version
  PutU16(e, no_rich_info ? MAPI_ONE_OFF_NO_RICH_INFO : 0);
  for (const std::string* s : {&name, &type, &address}) {
    e += *s;
    e.push_back('\0');
  }
  return e;
}

// Takes both the narrow and the Unicode form. The fields are filled as they are read, so after a
// false result some may hold text already; use them only on true.
bool ParseOneOff(const void* eid, ULONG cb, OneOff* out) {
  const auto* b = static_cast<const uint8_t*>(eid);
  if (!b || cb < 24 || b[0] || b[1] || b[2] || b[3] || std::memcmp(b + 4, MAPI_ONE_OFF_UID.ab, 16) != 0) return false;
  const uint16_t flags = static_cast<uint16_t>(b[22] | (b[23] << 8));
  out->unicode = flags & MAPI_ONE_OFF_UNICODE;
  std::string* fields[] = {&out->name, &out->type, &out->address};
  size_t pos = 24;
  for (std::string* f : fields) {
    // A Unicode text ends at a whole unit of two zero bytes. Testing the pair matters: "A" is 41
    // 00, and its single zero byte must not end the text.
    if (out->unicode) {
      size_t start = pos, units = 0;
      while (pos + 1 < cb && (b[pos] || b[pos + 1])) pos += 2, ++units;
      // No room is left for the terminator: the text is cut short and the whole entry is refused.
      if (pos + 1 >= cb) return false;
      *f = FromUtf16Le(b + start, units);
      pos += 2;
    } else {
      size_t start = pos;
      while (pos < cb && b[pos]) ++pos;
      if (pos >= cb) return false;
      f->assign(reinterpret_cast<const char*>(b + start), pos - start);
      ++pos;
    }
  }
  return true;
}

// The name may be null and counts as empty; type and address are required. The entry is one MAPI
// buffer that the caller frees with MAPIFreeBuffer, and both outputs are zero on failure once the
// arguments have passed.
HRESULT AddrBookImpl::CreateOneOff(LPSTR name, LPSTR type, LPSTR address, ULONG flags, ULONG* cb, LPENTRYID* out) {
  if (!type || !address || !cb || !out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  *cb = 0;
  std::string e;
  if (flags & MAPI_UNICODE) {
    // The three texts are wide strings; the entry holds them as UTF-16LE.
    auto w = [](LPSTR s) { return s ? std::wstring(reinterpret_cast<const wchar_t*>(s)) : std::wstring(); };
    // The same 24-byte header as MakeOneOff writes, with the Unicode flag set so that ParseOneOff
    // reads the texts in two-byte units.
    e.assign(4, '\0');
    e.append(reinterpret_cast<const char*>(MAPI_ONE_OFF_UID.ab), 16);
    PutU16(e, 0);
    PutU16(e, static_cast<uint16_t>(MAPI_ONE_OFF_UNICODE |
                                    ((flags & MAPI_SEND_NO_RICH_INFO) ? MAPI_ONE_OFF_NO_RICH_INFO : 0)));
    for (LPSTR s : {name, type, address}) {
      e += Utf16Le(w(s));
      e.append(2, '\0');
    }
  } else {
    e = MakeOneOff(name ? name : "", type, address, flags & MAPI_SEND_NO_RICH_INFO);
  }
  void* buf = nullptr;
  if (MAPIAllocateBuffer(static_cast<ULONG>(e.size()), &buf) != S_OK) return MAPI_E_NOT_ENOUGH_MEMORY;
  std::memcpy(buf, e.data(), e.size());
  *cb = static_cast<ULONG>(e.size());
  *out = static_cast<LPENTRYID>(buf);
  return S_OK;
}

// Works through the list in place. An entry that cannot be resolved does not stop the others:
// "a@b" and then "Bob" leaves the first resolved, and the call still returns
// MAPI_E_AMBIGUOUS_RECIP.
HRESULT AddrBookImpl::ResolveName(ULONG_PTR, ULONG flags, LPSTR, LPADRLIST list) {
  if (!list) return MAPI_E_INVALID_PARAMETER;
  if (flags & MAPI_UNICODE) return MAPI_E_BAD_CHARWIDTH;
  HRESULT result = S_OK;
  for (ULONG i = 0; i < list->cEntries; ++i) {
    ADRENTRY& e = list->aEntries[i];
    if (PpropFindProp(e.rgPropVals, e.cValues, PR_ENTRYID)) continue;  // resolved already
    const SPropValue* name = PpropFindProp(e.rgPropVals, e.cValues, PR_DISPLAY_NAME);
    const SPropValue* mail = PpropFindProp(e.rgPropVals, e.cValues, PR_EMAIL_ADDRESS);
    const SPropValue* type = PpropFindProp(e.rgPropVals, e.cValues, PR_ADDRTYPE);
    std::string address = mail ? mail->Value.lpszA : "";
    std::string display = name ? name->Value.lpszA : "";
    // A display name with an @ serves as the address when none is given, and stays the display
    // name too.
    if (address.empty() && display.find('@') != std::string::npos) address = display;
    if (address.empty()) {
      // No directory here: a bare name cannot be resolved.
      result = MAPI_E_AMBIGUOUS_RECIP;
      continue;
    }
    if (display.empty()) display = address;
    const std::string adrtype = type ? type->Value.lpszA : "SMTP";
    const std::string eid = MakeOneOff(display, adrtype, address, true);
    // The entry's values are replaced by a new set, as the platform does.
    std::vector<SPropValue> keep;
    // These are shallow copies: their pointers still lead into the entry's old values, which must
    // live until the set has been duplicated.
    for (ULONG j = 0; j < e.cValues; ++j) {
      // Compared without the type, so that a value of the same property in another type goes as
      // well and does not stand beside the new one.
      ULONG id = PROP_ID(e.rgPropVals[j].ulPropTag);
      if (id != PROP_ID(PR_DISPLAY_NAME) && id != PROP_ID(PR_EMAIL_ADDRESS) && id != PROP_ID(PR_ADDRTYPE) &&
          id != PROP_ID(PR_OBJECT_TYPE))
        keep.push_back(e.rgPropVals[j]);
    }
    SPropValue add[5];
    std::memset(add, 0, sizeof add);
    add[0].ulPropTag = PR_DISPLAY_NAME;
    // The new values borrow the texts of local strings; ScDupPropset copies them before the
    // strings go. The casts only fit the structure's non-const pointers, nothing is written
    // through them.
    add[0].Value.lpszA = const_cast<char*>(display.c_str());
    add[1].ulPropTag = PR_EMAIL_ADDRESS;
    add[1].Value.lpszA = const_cast<char*>(address.c_str());
    add[2].ulPropTag = PR_ADDRTYPE;
    add[2].Value.lpszA = const_cast<char*>(adrtype.c_str());
    add[3].ulPropTag = PR_OBJECT_TYPE;
    add[3].Value.l = MAPI_MAILUSER;
    add[4].ulPropTag = PR_ENTRYID;
    add[4].Value.bin.cb = static_cast<ULONG>(eid.size());
    add[4].Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<char*>(eid.data()));
    for (const SPropValue& v : add) keep.push_back(v);
    LPSPropValue fresh = nullptr;
    // The duplicate is one allocation with all the data inside it, so a single MAPIFreeBuffer
    // releases it later. On failure the entry still has its old values.
    if (ScDupPropset(static_cast<int>(keep.size()), keep.data(), MAPIAllocateBuffer, &fresh) != S_OK)
      return MAPI_E_NOT_ENOUGH_MEMORY;
    // Only now may the old values go, since the copies in `keep` pointed into them.
    MAPIFreeBuffer(e.rgPropVals);
    e.rgPropVals = fresh;
    e.cValues = static_cast<ULONG>(keep.size());
  }
  return result;
}

}  // namespace cvplatform::mapi::detail

using namespace cvplatform::mapi::detail;

HRESULT MAPIInitialize(LPVOID) {
  std::lock_guard lock(g_init_mu);
  ++g_init_count;
  return S_OK;
}

// A call too many leaves the count at zero, so it cannot cancel a later MAPIInitialize.
void MAPIUninitialize() {
  std::lock_guard lock(g_init_mu);
  if (g_init_count > 0) --g_init_count;
}

HRESULT MAPILogonEx(ULONG_PTR, LPSTR profile, LPSTR, ULONG flags, LPMAPISESSION* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (!Initialized()) return MAPI_E_NOT_INITIALIZED;
  if (flags & MAPI_UNICODE) return MAPI_E_BAD_CHARWIDTH;
  std::optional<ProfileInfo> p;
  // MAPI_USE_DEFAULT wins over a name given with it; a null or empty name means the default as
  // well.
  if (!profile || !*profile || (flags & MAPI_USE_DEFAULT))
    p = Profiles::Default();
  else
    p = Profiles::Find(profile);
  if (!p) return MAPI_E_LOGON_FAILED;
  *out = new SessionImpl(std::move(*p));
  return S_OK;
}

HRESULT MAPIAdminProfiles(ULONG flags, LPPROFADMIN* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (!Initialized()) return MAPI_E_NOT_INITIALIZED;
  // MAPI_UNICODE is the one flag let through; a further bit is an error rather than ignored.
  if (flags & ~MAPI_UNICODE) return MAPI_E_UNKNOWN_FLAGS;
  *out = new ProfAdminImpl;
  return S_OK;
}

namespace cvplatform::mapi {

std::filesystem::path ProfilesRoot() { return DataHome() / "mapi"; }

// Gives nothing both for an unknown profile and for one without a default store.
std::optional<std::filesystem::path> DefaultStoreFile(const std::string& profile) {
  auto p = Profiles::Find(profile);
  if (!p) return std::nullopt;
  for (const StoreInfo& s : Profiles::Stores(p->id))
    if (s.is_default) return s.file;
  return std::nullopt;
}

void WaitForNotifications() { WaitAllNotifiers(); }
void SetNotificationBatchLimit(ULONG max) { SetNotificationBatchLimitImpl(max); }
void SetNameIdCache(bool cached) { detail::SetNameIdCacheImpl(cached); }
void SetContentReadFault(std::optional<uint64_t> bytes) { detail::SetContentReadFaultImpl(bytes); }

// The deferral belongs to the thread that makes this object, so it must be destroyed on the same
// thread. A destructor cannot report a failed sync; call Sync before it to learn the outcome.
DeferredSync::DeferredSync() { detail::BeginDeferredSync(); }
DeferredSync::~DeferredSync() { detail::EndDeferredSync(); }
bool DeferredSync::Sync() { return detail::SyncDeferredSaves(); }

}  // namespace cvplatform::mapi
