// IMAPIProp over the hooks of PropObjectBase, and property streams.
#include <algorithm>
#include <cstring>

#include "platform/mapi/detail/objects.h"

namespace cvplatform::mapi::detail {

// A byte stream over one binary or string property. Writes reach the
// property on Commit, on release, and before the owner saves; the bytes are
// then handed over, not copied (an attachment's content is held once), and
// read back from the property when the stream is used again. A content kept
// out of line in the store is read from there in pieces, and copied into
// memory only when the stream changes it.
class StreamImpl : public IStream, public RefCounted {
 public:
  // At most one of data and stored carries the content; while stored is set, data_ stays empty and
  // is not consulted.
  StreamImpl(IUnknown* keep_alive, StreamOwner* owner, ULONG tag, std::string data,
             std::unique_ptr<BlobReader> stored, bool writable)
      : keep_(ComPtr<IUnknown>::Share(keep_alive)), owner_(owner), tag_(tag), data_(std::move(data)),
        stored_(std::move(stored)), writable_(writable) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IStream) return E_NOINTERFACE;
    *ppv = static_cast<IStream*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
    if (read) *read = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    // Reload comes before Size, because after a Flush both data_ and stored_ may be out of date.
    Reload();
    const uint64_t size = Size();
    // At or past the end n is 0 and the call still succeeds, which is how a reader sees the end.
    // With 100 bytes and the position at 90, asking for 32 gives 10, and the next call gives 0.
    size_t n = pos_ < size ? static_cast<size_t>(std::min<uint64_t>(cb, size - pos_)) : 0;
    if (stored_) {
      if (n && !stored_->Read(pos_, pv, n)) return STG_E_READFAULT;
    } else if (n) {
      std::memcpy(pv, data_.data() + pos_, n);
    }
    pos_ += n;
    if (read) *read = static_cast<ULONG>(n);
    return S_OK;
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
    if (written) *written = 0;
    if (!writable_) return STG_E_ACCESSDENIED;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    Reload();
    // Reload may bring the content back as an out-of-line reader, so Materialize has to follow it;
    // only then is data_ the full content that can be changed in place.
    if (HRESULT hr = Materialize(); FAILED(hr)) return hr;
    // Seek may have left the position past the end, and resize fills the gap with zero bytes. With
    // 10 bytes, position 14 and 4 bytes to write, the content grows to 18 and bytes 10 to 13 are
    // zero.
    if (pos_ + cb > data_.size()) data_.resize(pos_ + cb);
    if (cb) std::memcpy(data_.data() + pos_, pv, cb);
    pos_ += cb;
    dirty_ = true;
    if (written) *written = cb;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override {
    Reload();
    // An unknown origin yields -1 and is refused by the test below, which no real base can trigger
    // by being zero or more.
    int64_t base = origin == STREAM_SEEK_SET ? 0
                   : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(pos_)
                   : origin == STREAM_SEEK_END ? static_cast<int64_t>(Size())
                                               : -1;
    if (base < 0) return STG_E_INVALIDFUNCTION;
    int64_t target = base + move.QuadPart;
    if (target < 0) return STG_E_INVALIDFUNCTION;
    // A target past the end is accepted and leaves the size alone; only a later Write extends the
    // content.
    pos_ = static_cast<uint64_t>(target);
    if (pos) pos->QuadPart = pos_;
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER size) override {
    if (!writable_) return STG_E_ACCESSDENIED;
    if (size.QuadPart > 0x7FFFFFFF) return STG_E_MEDIUMFULL;
    Reload();
    if (HRESULT hr = Materialize(); FAILED(hr)) return hr;
    // Growing adds zero bytes. The position stays where it was, so after a cut below it Read
    // returns nothing until the caller seeks back.
    data_.resize(static_cast<size_t>(size.QuadPart));
    dirty_ = true;
    return S_OK;
  }
  HRESULT CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override {
    if (!to) return STG_E_INVALIDPOINTER;
    Reload();
    if (read) read->QuadPart = 0;
    if (written) written->QuadPart = 0;
    const uint64_t size = Size();
    // The requested count is cut to what lies after the position, so a caller can pass a huge cb
    // to copy the rest.
    uint64_t left = pos_ < size ? std::min<uint64_t>(cb.QuadPart, size - pos_) : 0;
    std::string piece;
    while (left > 0) {
      // Out-of-line content moves in pieces of kPiece to keep memory use small: 150000 bytes go as
      // 65536, 65536 and 18928. Content already in memory needs no buffer and goes in writes as
      // large as a ULONG count comfortably holds.
      const ULONG n = static_cast<ULONG>(std::min<uint64_t>(left, stored_ ? kPiece : 0x7FFFFFFF));
      // data_ is empty while stored_ is set, so the position must not be added to its pointer in
      // that case.
      const char* bytes = data_.data() + (stored_ ? 0 : pos_);
      if (stored_) {
        piece.resize(n);
        if (!stored_->Read(pos_, piece.data(), n)) return STG_E_READFAULT;
        bytes = piece.data();
      }
      ULONG w = 0;
      HRESULT hr = to->Write(bytes, n, &w);
      pos_ += n;
      left -= n;
      if (read) read->QuadPart += n;
      if (written) written->QuadPart += w;
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  HRESULT Commit(DWORD) override { return Flush(); }
  HRESULT Revert() override { return S_OK; }
  HRESULT Stat(STATSTG* st, DWORD) override {
    if (!st) return STG_E_INVALIDPOINTER;
    Reload();
    // Zeroing also leaves pwcsName null, so the caller gets no name to free.
    std::memset(st, 0, sizeof *st);
    st->type = 2;  // a stream
    st->cbSize.QuadPart = Size();
    st->grfMode = writable_ ? STGM_READWRITE : STGM_READ;
    return S_OK;
  }

  HRESULT Flush() {
    if (!dirty_ || !owner_) return S_OK;
    // Handed over whole; whatever the outcome, the property's bytes are what
    // the stream reads from now on.
    HRESULT hr = owner_->WriteFromStream(tag_, std::move(data_));
    // A moved-from string has unspecified content, so it is replaced by an empty one; Reload
    // fetches the bytes when the stream is next used.
    data_ = std::string();
    handed_over_ = true;
    dirty_ = false;
    return hr;
  }
  void OwnerGone() { owner_ = nullptr; }

 private:
  static constexpr uint64_t kPiece = 64 * 1024;

  ~StreamImpl() override {
    // Unsaved writes go out first, while the owner pointer is still in use; then the owner forgets
    // this stream. keep_ is a member, so its reference is dropped only after this body has run.
    Flush();
    if (owner_) owner_->DetachStream(this);
  }
  uint64_t Size() const { return stored_ ? stored_->size() : data_.size(); }
  // The out-of-line content into memory, before the stream changes it.
  HRESULT Materialize() {
    // Nothing to do when the content is already in data_. On a failed read stored_ is kept, so the
    // stream can still be read from the store although the change is refused.
    if (!stored_) return S_OK;
    if (!stored_->ReadAll(&data_)) {
      data_.clear();
      return STG_E_READFAULT;
    }
    // Dropped only after a full read, because Size, Read and CopyTo take stored_ as the sign that
    // data_ is not the content.
    stored_.reset();
    return S_OK;
  }
  void Reload() {
    // Only a flush sets the flag, so ordinary calls cost one test and unsaved bytes in data_ are
    // not overwritten by the property's value.
    if (!handed_over_) return;
    handed_over_ = false;
    if (owner_) owner_->ReadForStream(tag_, data_, stored_);
  }

  ComPtr<IUnknown> keep_;
  // Not a counted pointer. The owner's destructor clears it through OwnerGone for the streams it
  // has listed.
  StreamOwner* owner_;
  ULONG tag_;
  std::string data_;
  std::unique_ptr<BlobReader> stored_;  // set while the content is out of line
  // May lie beyond the end of the content, so each use has to compare it with Size first.
  uint64_t pos_ = 0;
  bool writable_;
  // Set while data_ holds changes the property lacks. It is not set together with handed_over_:
  // Write and SetSize call Reload, which clears that flag, before they set this one.
  bool dirty_ = false;
  bool handed_over_ = false;
};

namespace {

// A caller that passed no out pointer learns nothing of the problems and still gets S_OK. An empty
// list leaves *out null, so a null array means every property was accepted.
HRESULT ProblemsOut(const std::vector<SPropProblem>& problems, LPSPropProblemArray* out) {
  if (!out) return S_OK;
  *out = nullptr;
  if (problems.empty()) return S_OK;
  LPSPropProblemArray a = nullptr;
  // The struct already contains a first entry, so the size is counted from the offset of the
  // array. With 4-byte fields three problems take 4 + 3 * 12 = 40 bytes.
  size_t size = offsetof(SPropProblemArray, aProblem) + problems.size() * sizeof(SPropProblem);
  if (MAPIAllocateBuffer(static_cast<ULONG>(size), reinterpret_cast<void**>(&a)) != S_OK)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  a->cProblem = static_cast<ULONG>(problems.size());
  std::copy(problems.begin(), problems.end(), a->aProblem);
  *out = a;
  return S_OK;
}

}  // namespace

// Without an iid the caller gets obj itself with a reference added; otherwise the reference comes
// from QueryInterface. Either way the caller has to release it. Any QueryInterface failure is
// reported as MAPI_E_INTERFACE_NOT_SUPPORTED.
HRESULT HandOut(IUnknown* obj, LPCIID iid, LPUNKNOWN* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (!iid) {
    obj->AddRef();
    *out = obj;
    return S_OK;
  }
  void* p = nullptr;
  if (FAILED(obj->QueryInterface(*iid, &p))) return MAPI_E_INTERFACE_NOT_SUPPORTED;
  *out = static_cast<IUnknown*>(p);
  return S_OK;
}

PropObjectBase::~PropObjectBase() {
  // Listed streams may outlive this object's body, so their back pointers are cleared; otherwise
  // their destructors would flush into, and detach from, a destroyed object.
  for (StreamImpl* s : streams_) s->OwnerGone();
}

// Returns hr unchanged so that callers can write return Fail(...). Only the latest failure is
// remembered.
HRESULT PropObjectBase::Fail(HRESULT hr, std::string context) {
  std::lock_guard lock(error_mu_);
  last_hr_ = hr;
  last_context_ = std::move(context);
  return hr;
}

HRESULT PropObjectBase::DoGetLastError(HRESULT hr, ULONG flags, LPMAPIERROR* out) {
  std::string ctx;
  {
    std::lock_guard lock(error_mu_);
    // The context is used only if the caller asks about the code recorded last; for another code
    // it stays empty. It is copied under the lock so that MakeLastError can run outside it.
    if (hr == last_hr_) ctx = last_context_;
  }
  return MakeLastError(hr, ctx, flags, out);
}

HRESULT PropObjectBase::ComputedOnly(const std::vector<ULONG>& tags, PropMap* out) {
  PropMap scratch;
  const PropMap* props = nullptr;
  // Called for its failure result alone; the map it yields is not used here.
  if (HRESULT hr = Visible(scratch, props); FAILED(hr)) return hr;
  for (ULONG tag : tags) {
    Value v;
    // Results are keyed by id, so a property asked for twice is computed once.
    if (!out->count(PROP_ID(tag)) && Computed(tag, &v)) (*out)[PROP_ID(tag)] = std::move(v);
  }
  return S_OK;
}

// Fills one slot per requested tag, in the order asked. A missing or unreadable property puts an
// error value in its slot and turns the result into MAPI_W_ERRORS_RETURNED, so callers have to
// check the type of each slot.
HRESULT PropObjectBase::DoGetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* out) {
  if (!count || !out) return MAPI_E_INVALID_PARAMETER;
  *count = 0;
  *out = nullptr;
  if (flags & MAPI_UNICODE) {
    // 8-bit strings are what this store keeps; asking for wide ones is refused.
    for (ULONG t : TagsOf(tags))
      if (PROP_TYPE(t) == PT_UNICODE) return Fail(MAPI_E_BAD_CHARWIDTH, "GetProps");
  }
  PropMap scratch;
  const PropMap* props = nullptr;
  // Computed properties alone (a folder's counts) need the object, not its
  // stored properties: they are read together.
  const bool computed_only = tags && std::all_of(tags->aulPropTag, tags->aulPropTag + tags->cValues,
                                                 [this](ULONG t) { return IsComputedId(PROP_ID(t)); });
  std::vector<ULONG> want;
  if (tags) want = TagsOf(tags);
  PropMap computed_values;
  // With computed_only props stays null. That holds because each tag then takes the computed
  // branch of the loop below and *props is not touched. An empty tag array counts as computed_only
  // too.
  HRESULT hr = computed_only ? ComputedOnly(want, &computed_values)
               : tags        ? VisibleOf(want, scratch, props)
                             : Visible(scratch, props);
  if (FAILED(hr)) return Fail(hr, "GetProps");
  if (!tags) {
    // Without a tag array the stored properties come first and the computed ones after them, each
    // with its own type.
    for (const auto& [id, v] : *props) want.push_back(PROP_TAG(v.type, id));
    for (ULONG t : ComputedTags()) {
      Value v;
      if (Computed(t, &v)) want.push_back(t);  // all properties: only those the object has
    }
  }
  LPSPropValue values = nullptr;
  // At least one slot is allocated, so an object without properties still gives the caller a
  // buffer to free.
  if (MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * std::max<size_t>(1, want.size())),
                         reinterpret_cast<void**>(&values)) != S_OK)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  bool errors = false;
  for (size_t i = 0; i < want.size(); ++i) {
    const ULONG tag = want[i];
    Value computed;
    const Value* v = nullptr;
    if (IsComputedId(PROP_ID(tag))) {
      bool have = false;
      if (computed_only) {
        if (const auto it = computed_values.find(PROP_ID(tag)); it != computed_values.end()) {
          computed = it->second;
          have = true;
        }
      } else {
        have = Computed(tag, &computed);
      }
      // A computed value is returned only when the caller left the type open or named the right
      // one; a different type counts as not found.
      if (have && (PROP_TYPE(tag) == PT_UNSPECIFIED || PROP_TYPE(tag) == computed.type)) v = &computed;
    } else {
      v = Find(*props, tag);
    }
    if (!v) {
      ErrorProp(tag, MAPI_E_NOT_FOUND, &values[i]);
      errors = true;
      continue;
    }
    if (v->stored()) {
      // An out-of-line content asked for as a value is read whole.
      std::string bytes;
      if (!Core() || !Core()->OpenBlob(v->ref())->ReadAll(&bytes)) {
        ErrorProp(tag, MAPI_E_CORRUPT_DATA, &values[i]);
        errors = true;
        continue;
      }
      // The bytes go into the local value and v is pointed at it, so the property map keeps its
      // out-of-line reference and does not take in the content.
      computed = Value::Bytes(v->type, std::move(bytes));
      v = &computed;
    }
    if (ToSProp(PROP_ID(tag), *v, &values[i], values) != S_OK) {
      MAPIFreeBuffer(values);
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
  }
  *count = static_cast<ULONG>(want.size());
  *out = values;
  return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT PropObjectBase::DoGetPropList(ULONG, LPSPropTagArray* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  PropMap scratch;
  const PropMap* props = nullptr;
  if (HRESULT hr = Visible(scratch, props); FAILED(hr)) return Fail(hr, "GetPropList");
  std::vector<ULONG> tags;
  for (const auto& [id, v] : *props) tags.push_back(PROP_TAG(v.type, id));
  // A computed tag is listed only if the object has a value for it now, which matches what
  // DoGetProps returns when asked for everything.
  for (ULONG t : ComputedTags()) {
    Value v;
    if (Computed(t, &v)) tags.push_back(t);
  }
  return NewTagArray(tags, out);
}

// Refused values do not stop the others: they are collected as problems and the call still
// succeeds, while the accepted ones reach Apply together. The index in a problem is the position
// in the caller's array.
HRESULT PropObjectBase::DoSetProps(ULONG n, LPSPropValue values, LPSPropProblemArray* problems) {
  if (problems) *problems = nullptr;
  if (n && !values) return MAPI_E_INVALID_PARAMETER;
  if (HRESULT hr = Writable(); FAILED(hr)) return Fail(hr, "SetProps");
  PropMap set;
  std::vector<SPropProblem> probs;
  for (ULONG i = 0; i < n; ++i) {
    const ULONG tag = values[i].ulPropTag;
    const ULONG type = PROP_TYPE(tag);
    Value v;
    if (PROP_ID(tag) == PROP_ID_NULL || PROP_ID(tag) == PROP_ID_INVALID || type == PT_ERROR || type == PT_NULL) {
      probs.push_back({i, tag, MAPI_E_INVALID_PARAMETER});
    } else if (IsComputedId(PROP_ID(tag))) {
      probs.push_back({i, tag, MAPI_E_COMPUTED});
    } else if (!StorableType(type)) {
      // A wide string gets its own code, so the caller can tell a wrong character width from a
      // type that cannot be stored at all.
      probs.push_back({i, tag, type == PT_UNICODE ? MAPI_E_BAD_CHARWIDTH : MAPI_E_INVALID_TYPE});
    } else if (!FromSProp(values[i], &v)) {
      probs.push_back({i, tag, MAPI_E_BAD_VALUE});
    } else {
      // Keyed by id without the type, so if the same id appears twice the later accepted value
      // wins.
      set[PROP_ID(tag)] = std::move(v);
    }
  }
  if (!set.empty())
    if (HRESULT hr = Apply(set, {}); FAILED(hr)) return Fail(hr, "SetProps");
  return ProblemsOut(probs, problems);
}

HRESULT PropObjectBase::DoDeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) {
  if (problems) *problems = nullptr;
  if (!tags) return MAPI_E_INVALID_PARAMETER;
  if (HRESULT hr = Writable(); FAILED(hr)) return Fail(hr, "DeleteProps");
  PropMap scratch;
  const PropMap* props = nullptr;
  if (HRESULT hr = Visible(scratch, props); FAILED(hr)) return Fail(hr, "DeleteProps");
  std::vector<ULONG> remove;
  std::vector<SPropProblem> probs;
  for (ULONG i = 0; i < tags->cValues; ++i) {
    const ULONG tag = tags->aulPropTag[i];
    if (IsComputedId(PROP_ID(tag))) {
      // Only the id decides here and in the tests below, so a tag with another type still deletes
      // the property that has its id.
      probs.push_back({i, tag, MAPI_E_COMPUTED});
    } else if (!props->count(PROP_ID(tag))) {
      probs.push_back({i, tag, MAPI_E_NOT_FOUND});
    } else {
      remove.push_back(PROP_ID(tag));
    }
  }
  if (!remove.empty())
    if (HRESULT hr = Apply({}, remove); FAILED(hr)) return Fail(hr, "DeleteProps");
  return ProblemsOut(probs, problems);
}

bool PropObjectBase::IsComputedId(ULONG id) {
  // Compares ids alone, so a computed property is recognised even when the caller asks for it as
  // PT_UNSPECIFIED.
  for (ULONG t : ComputedTags())
    if (PROP_ID(t) == id) return true;
  return false;
}

HRESULT PropObjectBase::OpenSpecial(ULONG, LPCIID, ULONG, LPUNKNOWN*) { return MAPI_E_NO_SUPPORT; }

HRESULT PropObjectBase::DoOpenProperty(ULONG tag, LPCIID iid, ULONG, ULONG flags, LPUNKNOWN* out) {
  if (!out || !iid) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  // Every interface but IStream goes to OpenSpecial, whose version here supports none.
  if (*iid != IID_IStream) return OpenSpecial(tag, iid, flags, out);
  const ULONG type = PROP_TYPE(tag);
  // The tag must name the type: PT_UNSPECIFIED is refused, since WriteFromStream later takes the
  // property's type from this tag.
  if (type != PT_BINARY && type != PT_STRING8) return Fail(MAPI_E_NO_SUPPORT, "OpenProperty");
  const bool write = flags & (MAPI_MODIFY | MAPI_CREATE);
  if (write)
    if (HRESULT hr = Writable(); FAILED(hr)) return Fail(hr, "OpenProperty");
  std::string data;
  std::unique_ptr<BlobReader> stored;
  // MAPI_CREATE skips the lookup, so the stream starts empty and the property need not exist.
  if (!(flags & MAPI_CREATE)) {
    PropMap scratch;
    const PropMap* props = nullptr;
    if (HRESULT hr = Visible(scratch, props); FAILED(hr)) return Fail(hr, "OpenProperty");
    const Value* v = Find(*props, tag);
    if (!v) return Fail(MAPI_E_NOT_FOUND, "OpenProperty");
    if (v->stored() && Core())
      stored = Core()->OpenBlob(v->ref());
    else if (v->stored())
      return Fail(MAPI_E_NO_SUPPORT, "OpenProperty");
    else
      data = v->s();
  }
  auto* s = new StreamImpl(Self(), this, tag, std::move(data), std::move(stored), write);
  // Only writable streams are listed, because FlushStreams has nothing to collect from a read-only
  // one.
  if (write) streams_.push_back(s);
  *out = static_cast<IStream*>(s);
  if (flags & MAPI_CREATE) {
    // A created stream replaces the property even when nothing is written.
    if (HRESULT hr = WriteFromStream(tag, std::string()); FAILED(hr)) {
      // Nothing was written to the stream yet, so releasing it does not try the failed write
      // again; its destructor takes it off the list.
      s->Release();
      *out = nullptr;
      return Fail(hr, "OpenProperty");
    }
  }
  return S_OK;
}

// Replaces the whole property and goes through Apply just as DoSetProps does.
HRESULT PropObjectBase::WriteFromStream(ULONG tag, std::string data) {
  PropMap set;
  set[PROP_ID(tag)] = Value::Bytes(PROP_TYPE(tag), std::move(data));
  return Apply(set, {});
}

void PropObjectBase::ReadForStream(ULONG tag, std::string& data, std::unique_ptr<BlobReader>& stored) {
  // Both outputs are cleared first, so a failed lookup or a deleted property leaves the stream
  // empty, and at most one of the two is filled afterwards.
  data.clear();
  stored.reset();
  PropMap scratch;
  const PropMap* props = nullptr;
  if (FAILED(Visible(scratch, props)) || !props) return;
  const Value* v = Find(*props, tag);
  if (!v) return;
  if (!v->stored())
    data = v->s();
  else if (Core())
    stored = Core()->OpenBlob(v->ref());
}

// Does nothing for a stream that was not listed, as with a read-only one.
void PropObjectBase::DetachStream(StreamImpl* s) { std::erase(streams_, s); }

HRESULT PropObjectBase::FlushStreams() {
  // Stops at the first failure, so later streams keep their changes unsaved and can be flushed by
  // another call.
  for (StreamImpl* s : streams_)
    if (HRESULT hr = s->Flush(); FAILED(hr)) return hr;
  return S_OK;
}

HRESULT PropObjectBase::DoGetIDsFromNames(ULONG n, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  StoreCore* core = Core();
  if (!core) return MAPI_E_NO_SUPPORT;
  std::vector<ULONG> tags;
  bool errors = false;
  if (!names || n == 0) {
    // With no names given the answer is every named property the store knows.
    for (const auto& [id, name] : core->AllNames()) tags.push_back(PROP_TAG(PT_UNSPECIFIED, id));
  } else {
    for (ULONG i = 0; i < n; ++i) {
      const MAPINAMEID* nid = names[i];
      ULONG id = 0;
      // Kind is a union, so lpwstrName is looked at only for MNID_STRING; for MNID_ID the same
      // bytes are a number.
      if (nid && nid->lpguid && (nid->ulKind == MNID_ID || (nid->ulKind == MNID_STRING && nid->Kind.lpwstrName))) {
        std::string name = nid->ulKind == MNID_STRING ? ToUtf8(nid->Kind.lpwstrName) : std::string();
        if (nid->ulKind == MNID_ID || !name.empty())
          id = core->IdOfName(*nid->lpguid, nid->ulKind, nid->Kind.lID, name, flags & MAPI_CREATE);
      }
      if (id) {
        tags.push_back(PROP_TAG(PT_UNSPECIFIED, id));
      } else {
        // A failed name still takes a place, so that tags line up with names: if the second of
        // three is unknown, the second tag is PT_ERROR with id 0 and the other two are usable.
        tags.push_back(PROP_TAG(PT_ERROR, PROP_ID_NULL));
        errors = true;
      }
    }
  }
  if (HRESULT hr = NewTagArray(tags, out); FAILED(hr)) return hr;
  return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT PropObjectBase::DoGetNamesFromIDs(LPSPropTagArray* tags, LPGUID guid, ULONG, ULONG* count,
                                         LPMAPINAMEID** out) {
  if (!tags || !count || !out) return MAPI_E_INVALID_PARAMETER;
  *count = 0;
  *out = nullptr;
  StoreCore* core = Core();
  if (!core) return MAPI_E_NO_SUPPORT;
  std::vector<std::pair<ULONG, std::optional<StoreCore::Name>>> items;
  if (!*tags) {
    std::vector<ULONG> all;
    for (auto& [id, name] : core->AllNames()) {
      // When listing everything, names from another set are left out. For given tags they keep
      // their place as null entries instead, since the caller matches results to tags by position.
      if (guid && name.guid != *guid) continue;
      all.push_back(PROP_TAG(PT_UNSPECIFIED, id));
      items.emplace_back(id, std::move(name));
    }
    // The caller's null tag array is replaced by a new one that runs parallel to the names
    // returned.
    if (HRESULT hr = NewTagArray(all, tags); FAILED(hr)) return hr;
  } else {
    for (ULONG t : TagsOf(*tags)) {
      // Ids below the named range have no name, so the store is not asked; the entry becomes null
      // and the call returns a warning.
      auto name = PROP_ID(t) >= MIN_NAMED_PROP_ID ? core->NameOfId(PROP_ID(t)) : std::nullopt;
      if (name && guid && name->guid != *guid) name.reset();
      items.emplace_back(PROP_ID(t), std::move(name));
    }
  }
  LPMAPINAMEID* array = nullptr;
  if (MAPIAllocateBuffer(static_cast<ULONG>(sizeof(LPMAPINAMEID) * std::max<size_t>(1, items.size())),
                         reinterpret_cast<void**>(&array)) != S_OK)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  bool errors = false;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& name = items[i].second;
    if (!name) {
      array[i] = nullptr;
      errors = true;
      continue;
    }
    MAPINAMEID* nid = nullptr;
    GUID* g = nullptr;
    // Each piece is chained to array, so one MAPIFreeBuffer on it releases everything, both here
    // on failure and later for the caller.
    if (MAPIAllocateMore(sizeof(MAPINAMEID), array, reinterpret_cast<void**>(&nid)) != S_OK ||
        MAPIAllocateMore(sizeof(GUID), array, reinterpret_cast<void**>(&g)) != S_OK) {
      MAPIFreeBuffer(array);
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    *g = name->guid;
    nid->lpguid = g;
    nid->ulKind = name->kind;
    if (name->kind == MNID_STRING) {
      std::wstring w = FromUtf8(name->name);
      wchar_t* s = nullptr;
      // One extra character leaves room for the terminator: a name of 3 characters takes 4.
      if (MAPIAllocateMore(static_cast<ULONG>((w.size() + 1) * sizeof(wchar_t)), array,
                           reinterpret_cast<void**>(&s)) != S_OK) {
        MAPIFreeBuffer(array);
        return MAPI_E_NOT_ENOUGH_MEMORY;
      }
      std::copy(w.begin(), w.end(), s);
      s[w.size()] = L'\0';
      nid->Kind.lpwstrName = s;
    } else {
      nid->Kind.lID = name->lid;
    }
    array[i] = nid;
  }
  *count = static_cast<ULONG>(items.size());
  *out = array;
  return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

}  // namespace cvplatform::mapi::detail
