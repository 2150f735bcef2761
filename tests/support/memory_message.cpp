/*
 * Implements four reference-counted MAPI objects that live in the test's memory and return
 * whatever results the test has set beforehand. A session hands out the same address book for its
 * whole life, a folder creates messages and keeps a reference to each, and a message stores deep
 * copies of its properties. Objects are handed out with a reference for the caller to release, and
 * returned arrays come from MAPIAllocateBuffer for the caller to free.
 */
#include "support/memory_message.h"

#include <cstring>

namespace cvtest {

namespace {

// IUnknown is accepted for every object, so ids lists only the interfaces beyond it. One pointer
// serves them all because each MAPI interface extends IUnknown in a single line. Clearing *ppv
// first leaves null behind a refused id.
HRESULT QueryOne(IUnknown* self, REFIID riid, std::initializer_list<IID> ids, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown) {
    bool known = false;
    for (const IID& id : ids) known = known || riid == id;
    if (!known) return E_NOINTERFACE;
  }
  self->AddRef();
  *ppv = self;
  return S_OK;
}

// S_OK with a null error pointer tells the caller that there are no details to show or free.
HRESULT NoError(LPMAPIERROR* e) {
  if (e) *e = nullptr;
  return S_OK;
}

}  // namespace

// --- MemoryMessage ------------------------------------------------------------

ComPtr<MemoryMessage> MemoryMessage::Create() { return ComPtr<MemoryMessage>(new MemoryMessage()); }

HRESULT MemoryMessage::QueryInterface(REFIID riid, void** ppv) {
  return QueryOne(this, riid, {IID_IMAPIProp, IID_IMessage}, ppv);
}

HRESULT MemoryMessage::GetLastError(HRESULT, ULONG, LPMAPIERROR* e) { return NoError(e); }

HRESULT MemoryMessage::SaveChanges(ULONG ulFlags) {
  HRESULT hr = save_failure_;
  // A preset failure outranks the conflict, and neither clears the mark. With the mark set,
  // SaveChanges(0) gives MAPI_E_OBJECT_CHANGED each time; SaveChanges(FORCE_SAVE) then succeeds
  // and clears it, and the next SaveChanges(0) succeeds too.
  if (SUCCEEDED(hr) && changed_elsewhere_ && !(ulFlags & FORCE_SAVE)) hr = MAPI_E_OBJECT_CHANGED;
  if (SUCCEEDED(hr)) changed_elsewhere_ = false;
  // Failed saves are recorded as well, so entry i of both lists belongs to the same call.
  save_flags_.push_back(ulFlags);
  save_results_.push_back(hr);
  return hr;
}

HRESULT MemoryMessage::GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* props) {
  if (!count || !props) return MAPI_E_INVALID_PARAMETER;
  // These are shallow copies whose strings and binaries still belong to props_; they serve only
  // until ScDupPropset below copies them.
  std::vector<SPropValue> out;
  bool errors = false;
  if (!tags) {
    for (const auto& [id, value] : props_) out.push_back(*value);
  } else {
    for (ULONG i = 0; i < tags->cValues; ++i) {
      ULONG tag = tags->aulPropTag[i];
      auto it = props_.find(PROP_ID(tag));
      // The id finds the value, then the type must agree or be left open. If 0x0037001F is stored,
      // asking for 0x00370000 or 0x0037001F returns it, while 0x0037001E gets the error cell
      // 0x0037000A.
      if (it != props_.end() &&
          (PROP_TYPE(tag) == PT_UNSPECIFIED || PROP_TYPE(tag) == PROP_TYPE(it->second->ulPropTag))) {
        out.push_back(*it->second);
      } else {
        // The error cell takes the missing value's place, so cell i of the result always answers
        // tag i of the request.
        SPropValue err{};
        err.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
        err.Value.err = MAPI_E_NOT_FOUND;
        out.push_back(err);
        errors = true;
      }
    }
  }
  // Puts the cells and all they point to into one block, which the caller frees with a single
  // call.
  HRESULT hr = ScDupPropset(static_cast<int>(out.size()), out.data(), MAPIAllocateBuffer, props);
  if (FAILED(hr)) return hr;
  *count = static_cast<ULONG>(out.size());
  return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT MemoryMessage::GetPropList(ULONG, LPSPropTagArray* tags) {
  if (!tags) return MAPI_E_INVALID_PARAMETER;
  if (HRESULT hr =
          MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(props_.size())), reinterpret_cast<void**>(tags)))
    return hr;
  (*tags)->cValues = 0;
  // cValues serves as the write index and ends at props_.size(), the size the array was allocated
  // for. Tags come out in ascending id order with the type last stored.
  for (const auto& [id, value] : props_) (*tags)->aulPropTag[(*tags)->cValues++] = value->ulPropTag;
  return S_OK;
}

HRESULT MemoryMessage::SetProps(ULONG count, LPSPropValue props, LPSPropProblemArray* problems) {
  if (problems) *problems = nullptr;
  if (count && !props) return MAPI_E_INVALID_PARAMETER;
  for (ULONG i = 0; i < count; ++i) {
    MapiBuffer<SPropValue> copy;
    if (HRESULT hr = ScDupPropset(1, &props[i], MAPIAllocateBuffer, copy.put())) return hr;
    // The key is the id without the type, so setting the same id with another type replaces the
    // old value instead of adding a second one.
    props_[PROP_ID(props[i].ulPropTag)] = std::move(copy);
  }
  return S_OK;
}

HRESULT MemoryMessage::DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) {
  if (problems) *problems = nullptr;
  if (!tags) return MAPI_E_INVALID_PARAMETER;
  // Only the id counts here: a tag of any type removes the value, and an id that is not held is
  // passed over.
  for (ULONG i = 0; i < tags->cValues; ++i) props_.erase(PROP_ID(tags->aulPropTag[i]));
  return S_OK;
}

HRESULT MemoryMessage::GetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* tags) {
  if (!tags || (count && !names)) return MAPI_E_INVALID_PARAMETER;
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(count)), reinterpret_cast<void**>(tags)))
    return hr;
  (*tags)->cValues = count;
  bool errors = false;
  for (ULONG i = 0; i < count; ++i) {
    const MAPINAMEID& n = *names[i];
    // The unused half of the key is set to 0 or an empty string, so that the lookup can compare
    // all four fields whatever the kind.
    Name key{*n.lpguid, n.ulKind, n.ulKind == MNID_ID ? n.Kind.lID : 0,
             n.ulKind == MNID_STRING ? std::wstring(n.Kind.lpwstrName) : std::wstring()};
    size_t index = 0;
    while (index < names_.size() && !(names_[index].set == key.set && names_[index].kind == key.kind &&
                                      names_[index].lid == key.lid && names_[index].name == key.name))
      ++index;
    if (index == names_.size()) {
      // Without MAPI_CREATE an unknown name yields an error tag in its own place, and the
      // remaining names are still resolved.
      if (!(flags & MAPI_CREATE)) {
        (*tags)->aulPropTag[i] = PROP_TAG(PT_ERROR, PROP_ID_NULL);
        errors = true;
        continue;
      }
      // Names are only ever appended, since the index makes the id: the third new name has index 2
      // and gets the tag 0x80020000. Removing or reordering entries would change ids already
      // handed out.
      names_.push_back(key);
    }
    (*tags)->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, MIN_NAMED_PROP_ID + index);
  }
  return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// --- MemoryFolder -------------------------------------------------------------

ComPtr<MemoryFolder> MemoryFolder::Create() { return ComPtr<MemoryFolder>(new MemoryFolder()); }

HRESULT MemoryFolder::QueryInterface(REFIID riid, void** ppv) {
  return QueryOne(this, riid, {IID_IMAPIProp, IID_IMAPIContainer, IID_IMAPIFolder}, ppv);
}

HRESULT MemoryFolder::GetLastError(HRESULT, ULONG, LPMAPIERROR* e) { return NoError(e); }

HRESULT MemoryFolder::CreateMessage(LPCIID, ULONG, LPMESSAGE* message) {
  if (!message) return MAPI_E_INVALID_PARAMETER;
  *message = nullptr;
  if (FAILED(create_result_)) return create_result_;
  ComPtr<MemoryMessage> m = MemoryMessage::Create();
  // The list takes its own reference and the local one passes to the caller, so a test can still
  // inspect the message after the caller has released it.
  created_.push_back(m);
  *message = m.detach();
  return S_OK;
}

// --- MemoryAddressBook --------------------------------------------------------

ComPtr<MemoryAddressBook> MemoryAddressBook::Create() { return ComPtr<MemoryAddressBook>(new MemoryAddressBook()); }

HRESULT MemoryAddressBook::QueryInterface(REFIID riid, void** ppv) {
  return QueryOne(this, riid, {IID_IAddrBook}, ppv);
}

HRESULT MemoryAddressBook::GetLastError(HRESULT, ULONG, LPMAPIERROR* e) { return NoError(e); }

HRESULT MemoryAddressBook::CreateOneOff(LPSTR name, LPSTR type, LPSTR address, ULONG flags, ULONG* cb,
                                        LPENTRYID* entry) {
  if (!name || !type || !address || !cb || !entry) return MAPI_E_INVALID_PARAMETER;
  *cb = 0;
  *entry = nullptr;
  // Recorded before the preset failure is looked at, so a test sees failing calls too; calls with
  // a null argument are not recorded.
  calls_.push_back({name, type, address, flags});
  if (FAILED(one_off_result_)) return one_off_result_;
  std::vector<BYTE> bytes;
  if (override_) {
    bytes = *override_;
  } else {
    // Four zero bytes, the 16-byte UID, two zero bytes and a flag word make a 24-byte head. With
    // "A", "SMTP" and "a@b" the strings add 2 + 5 + 4 bytes, 35 in all.
    bytes.assign(4, 0);
    bytes.insert(bytes.end(), MAPI_ONE_OFF_UID.ab, MAPI_ONE_OFF_UID.ab + 16);
    WORD word = (flags & MAPI_SEND_NO_RICH_INFO) ? MAPI_ONE_OFF_NO_RICH_INFO : 0;
    // The flag word is written low byte first, whatever the byte order of the host.
    bytes.insert(bytes.end(), {0, 0, static_cast<BYTE>(word & 0xFF), static_cast<BYTE>(word >> 8)});
    // The + 1 takes in the terminating NUL, which is all that separates the three strings.
    for (const char* s : {name, type, address}) bytes.insert(bytes.end(), s, s + std::strlen(s) + 1);
  }
  // An empty override still allocates one byte, so the caller gets a buffer to free along with a
  // count of 0.
  if (HRESULT hr =
          MAPIAllocateBuffer(static_cast<ULONG>(bytes.size() ? bytes.size() : 1), reinterpret_cast<void**>(entry)))
    return hr;
  if (!bytes.empty()) std::memcpy(*entry, bytes.data(), bytes.size());
  *cb = static_cast<ULONG>(bytes.size());
  return S_OK;
}

// --- MemorySession ------------------------------------------------------------

MemorySession::MemorySession() : book_(MemoryAddressBook::Create()) {}

ComPtr<MemorySession> MemorySession::Create() { return ComPtr<MemorySession>(new MemorySession()); }

HRESULT MemorySession::QueryInterface(REFIID riid, void** ppv) { return QueryOne(this, riid, {IID_IMAPISession}, ppv); }

HRESULT MemorySession::GetLastError(HRESULT, ULONG, LPMAPIERROR* e) { return NoError(e); }

HRESULT MemorySession::OpenAddressBook(ULONG_PTR, LPCIID, ULONG, LPADRBOOK* book) {
  if (!book) return MAPI_E_INVALID_PARAMETER;
  *book = nullptr;
  if (FAILED(open_result_)) return open_result_;
  // The caller's reference is added to the session's own. Since it is the same object as Book()
  // returns, results preset there reach the code under test.
  book_->AddRef();
  *book = book_.get();
  return S_OK;
}

}  // namespace cvtest
