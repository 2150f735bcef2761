// Message store, folder, message and attachment objects.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/mapi/detail/objects.h"
#include "platform/common/clock.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/store_admin.h"

namespace cvplatform::mapi::detail {

namespace {

// The test hook of message saves; `save_hooked` spares every save the lock
// while there is none.
std::atomic<bool> save_hooked{false};
// Guards the function that SaveHook() returns. SetMessageSaveHook and RunSaveHook both take it
// before they touch that function.
std::mutex save_hook_mutex;
// The function object is allocated once and never freed, so a save that runs during static
// destruction still finds a live object.
std::function<void(IMessage*)>& SaveHook() {
  static auto* hook = new std::function<void(IMessage*)>;
  return *hook;
}

void RunSaveHook(IMessage* message) {
  // The acquire load pairs with the release store in SetMessageSaveHook. A true value is just a
  // hint to take the lock; the function itself is read under the mutex.
  if (!save_hooked.load(std::memory_order_acquire)) return;
  std::function<void(IMessage*)> hook;
  {
    std::lock_guard lock(save_hook_mutex);
    // Works on a copy so that the lock is released before the call. A hook that saves another
    // message or installs a new hook would otherwise block on the mutex its own thread holds.
    hook = SaveHook();
  }
  // The copy can be empty when the hook was cleared between the flag test and the lock.
  if (hook) hook(message);
}

// PT_SYSTIME values count 100 ns units from 1601, as FILETIME does. The division turns nanoseconds
// into those units and the constant is the distance from 1601 to 1970 in them.
int64_t Now() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(cvplatform::WallClockNow().time_since_epoch()).count() / 100 + 116444736000000000LL;
}

// MAPI_BEST_ACCESS counts as a request for write access here, just like MAPI_MODIFY.
bool WantsWrite(ULONG flags) { return flags & (MAPI_MODIFY | MAPI_BEST_ACCESS); }

// A null pointer gives an empty string whatever cb says, so callers may pass an absent entry id
// straight in.
std::string Bytes(const void* p, ULONG cb) { return p ? std::string(static_cast<const char*>(p), cb) : std::string(); }

// These lists are the columns a new table starts with; they stay in force until the caller sets
// others with SetColumns.
const std::vector<ULONG> kContentsColumns = {PR_INSTANCE_KEY, PR_ENTRYID, PR_MESSAGE_CLASS, PR_SUBJECT,
                                             PR_LAST_MODIFICATION_TIME};
const std::vector<ULONG> kHierarchyColumns = {PR_INSTANCE_KEY, PR_ENTRYID, PR_DISPLAY_NAME, PR_CONTENT_COUNT,
                                              PR_SUBFOLDERS, PR_CONTAINER_CLASS};
const std::vector<ULONG> kAttachColumns = {PR_ATTACH_NUM, PR_INSTANCE_KEY, PR_ATTACH_METHOD,
                                           PR_ATTACH_LONG_FILENAME, PR_ATTACH_SIZE, PR_DISPLAY_NAME};
const std::vector<ULONG> kRecipColumns = {PR_ROWID, PR_DISPLAY_NAME, PR_EMAIL_ADDRESS, PR_ADDRTYPE,
                                          PR_RECIPIENT_TYPE, PR_ENTRYID, PR_OBJECT_TYPE};

// The pending state of a message or an attachment takes the writes.
void ApplyToMap(PropMap& props, const PropMap& set, const std::vector<ULONG>& remove) {
  // Removal runs last, so an id found in both arguments ends up absent. The maps are keyed by
  // property id, so `remove` has to hold ids and not full tags.
  for (const auto& [id, v] : set) props[id] = v;
  for (ULONG id : remove) props.erase(id);
}

// PR_ATTACH_SIZE: the sizes of the attachment's properties, at most 0x7FFFFFFF.
Value AttachSize(const PropMap& props) {
  // Just the property map is summed: an embedded message adds nothing, and an attachment without
  // properties reports 0. The cap keeps the result a positive PT_LONG, so 3 GiB of data reads as
  // 2147483647.
  size_t n = 0;
  for (const auto& [id, v] : props) n += v.Size();
  return Value::Long(PT_LONG, static_cast<int64_t>(std::min<size_t>(n, 0x7FFFFFFF)));
}

}  // namespace

// ---------------------------------------------------------------------------
class FolderImpl : public PropObject<IMAPIFolder> {
 public:
  // The object keeps no copy of the folder's properties, just the core and the row id. Each read
  // and write goes to the core, unlike MessageImpl, which works on a loaded copy.
  FolderImpl(std::shared_ptr<StoreCore> core, int64_t id, bool writable)
      : core_(std::move(core)), id_(id), writable_(writable) {}

  int64_t id() const { return id_; }
  StoreCore* core() const { return core_.get(); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return QueryFor(riid, ppv, {IID_IMAPIContainer, IID_IMAPIFolder});
  }
  // Folder writes take effect at once; a save has nothing left to do.
  HRESULT SaveChanges(ULONG) override { return FlushStreams(); }

  HRESULT GetContentsTable(ULONG flags, LPMAPITABLE* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    // The loader captures the core and the id by value instead of `this`, so the table keeps
    // working after the caller has released the folder object.
    auto core = core_;
    const int64_t id = id_;
    const bool assoc = flags & MAPI_ASSOCIATED;
    *out = new TableImpl([core, id, assoc](const std::vector<ULONG>& tags) {
      return core->ContentsRows(id, assoc, tags).rows;
    }, kContentsColumns);
    return S_OK;
  }
  HRESULT GetHierarchyTable(ULONG, LPMAPITABLE* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    // As in GetContentsTable, the captured core keeps the table independent of this folder
    // object's lifetime.
    auto core = core_;
    const int64_t id = id_;
    *out = new TableImpl([core, id](const std::vector<ULONG>& tags) { return core->HierarchyRows(id, tags).rows; },
                         kHierarchyColumns);
    return S_OK;
  }
  HRESULT OpenEntry(ULONG cb, LPENTRYID eid, LPCIID iid, ULONG flags, ULONG* type, LPUNKNOWN* out) override {
    // The entry id may name any folder or message the core can find, not just a child of this
    // folder. An empty id opens the store's root folder, not this one.
    HRESULT hr = OpenStoreEntry(core_, cb, eid, iid, flags, type, out);
    return FAILED(hr) ? Fail(hr, "OpenEntry") : hr;
  }

  HRESULT CreateMessage(LPCIID iid, ULONG flags, LPMESSAGE* out) override;
  HRESULT CopyMessages(LPENTRYLIST list, LPCIID, LPVOID dest, ULONG_PTR, LPMAPIPROGRESS, ULONG flags) override {
    // The destination must be a folder object over the same core, because it is handed on as a
    // bare row id.
    auto* target = AsFolder(dest);
    if (!list || !target) return Fail(MAPI_E_INVALID_PARAMETER, "CopyMessages");
    std::vector<std::string> keys;
    // All ids are resolved before the core is asked to act, so one malformed id in the list fails
    // the call with no message moved or copied.
    if (HRESULT hr = KeysOf(list, &keys); FAILED(hr)) return Fail(hr, "CopyMessages");
    HRESULT hr = core_->MoveOrCopyMessages(id_, keys, target->id(), flags & MESSAGE_MOVE);
    return FAILED(hr) ? Fail(hr, "CopyMessages") : hr;
  }
  HRESULT DeleteMessages(LPENTRYLIST list, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
    if (!list) return Fail(MAPI_E_INVALID_PARAMETER, "DeleteMessages");
    std::vector<std::string> keys;
    // As in CopyMessages, a bad id stops the call before the first message is deleted.
    if (HRESULT hr = KeysOf(list, &keys); FAILED(hr)) return Fail(hr, "DeleteMessages");
    HRESULT hr = core_->DeleteMessages(id_, keys);
    return FAILED(hr) ? Fail(hr, "DeleteMessages") : hr;
  }
  // The returned folder object is writable whatever the flags say. An interface id is accepted if
  // it names IMAPIFolder or one of its bases, since the result is handed out as an IMAPIFolder
  // pointer.
  HRESULT CreateFolder(ULONG type, LPSTR name, LPSTR comment, LPCIID iid, ULONG flags, LPMAPIFOLDER* out) override {
    if (out) *out = nullptr;
    // Name and comment are taken as 8-bit strings, so a caller that announces wide strings is
    // refused before either is read.
    if (flags & MAPI_UNICODE) return Fail(MAPI_E_BAD_CHARWIDTH, "CreateFolder");
    if (!name || !*name || !out || (type != FOLDER_GENERIC && type != FOLDER_SEARCH))
      return Fail(MAPI_E_INVALID_PARAMETER, "CreateFolder");
    if (iid && *iid != IID_IMAPIFolder && *iid != IID_IMAPIContainer && *iid != IID_IMAPIProp &&
        *iid != IID_IUnknown)
      return Fail(MAPI_E_INTERFACE_NOT_SUPPORTED, "CreateFolder");
    std::string c = comment ? comment : "";
    int64_t id = 0;
    // A null comment reaches the core as a null pointer and an empty one as an empty string, so
    // the core can tell "not given" from "given as empty". The id that comes back is the one the
    // returned object is built on.
    HRESULT hr = core_->CreateFolder(id_, name, comment ? &c : nullptr, type, flags & OPEN_IF_EXISTS, &id);
    if (FAILED(hr)) return Fail(hr, std::string("CreateFolder \"") + name + "\"");
    *out = new FolderImpl(core_, id, true);
    return S_OK;
  }
  HRESULT CopyFolder(ULONG cb, LPENTRYID eid, LPCIID, LPVOID dest, LPSTR new_name, ULONG_PTR, LPMAPIPROGRESS,
                     ULONG flags) override {
    if (flags & MAPI_UNICODE) return Fail(MAPI_E_BAD_CHARWIDTH, "CopyFolder");
    auto* target = AsFolder(dest);
    std::string key;
    if (!target) return Fail(MAPI_E_INVALID_PARAMETER, "CopyFolder");
    // The source folder is named by its key, while the parent and the target are passed as row
    // ids.
    if (HRESULT hr = core_->KeyOf(eid, cb, &key); FAILED(hr)) return Fail(hr, "CopyFolder");
    // The copy in `n` is passed on when the caller gave a name, even an empty one; without a name
    // the core gets a null pointer.
    std::string n = new_name ? new_name : "";
    HRESULT hr = core_->MoveOrCopyFolder(id_, key, target->id(), new_name ? &n : nullptr, flags);
    return FAILED(hr) ? Fail(hr, "CopyFolder") : hr;
  }
  HRESULT DeleteFolder(ULONG cb, LPENTRYID eid, ULONG_PTR, LPMAPIPROGRESS, ULONG flags) override {
    std::string key;
    // The id is turned into a key first; the core receives this folder's id along with it as the
    // parent the deletion is asked from.
    if (HRESULT hr = core_->KeyOf(eid, cb, &key); FAILED(hr)) return Fail(hr, "DeleteFolder");
    HRESULT hr = core_->DeleteFolder(id_, key, flags);
    return FAILED(hr) ? Fail(hr, "DeleteFolder") : hr;
  }

 protected:
  HRESULT Visible(PropMap& scratch, const PropMap*& out) override {
    // `out` points into the caller's scratch map, so the result lives as long as that map and not
    // as long as this object.
    out = &scratch;
    return core_->ReadProps(id_, &scratch);
  }
  HRESULT VisibleOf(const std::vector<ULONG>& tags, PropMap& scratch, const PropMap*& out) override {
    std::vector<ULONG> ids;
    ids.reserve(tags.size());
    // Tags are cut down to their ids, so the type part of a tag plays no role in which properties
    // are read.
    for (ULONG t : tags) ids.push_back(PROP_ID(t));
    out = &scratch;
    return core_->ReadProps(id_, &scratch, &ids);
  }
  // Hands the whole tag list to the core in one call, where Computed asks for a single property.
  HRESULT ComputedOnly(const std::vector<ULONG>& tags, PropMap* out) override {
    return core_->ComputeFolderProps(id_, tags, out);
  }
  bool Computed(ULONG tag, Value* out) override { return core_->ComputeFolderProp(id_, tag, out); }
  // Names the properties that the core derives for a folder, so that listings can include them
  // beside the stored ones.
  std::vector<ULONG> ComputedTags() override {
    return {PR_ENTRYID, PR_PARENT_ENTRYID, PR_RECORD_KEY, PR_INSTANCE_KEY, PR_OBJECT_TYPE, PR_STORE_ENTRYID,
            PR_STORE_RECORD_KEY, PR_CONTENT_COUNT, PR_ASSOC_CONTENT_COUNT, PR_SUBFOLDERS};
  }
  // The write goes straight to the core, so there is no pending property state for SaveChanges to
  // store.
  HRESULT Apply(const PropMap& set, const std::vector<ULONG>& remove) override {
    return core_->WriteFolderProps(id_, set, remove, true);
  }
  HRESULT Writable() override { return writable_ ? S_OK : MAPI_E_NO_ACCESS; }
  StoreCore* Core() override { return core_.get(); }
  HRESULT OpenSpecial(ULONG tag, LPCIID iid, ULONG, LPUNKNOWN* out) override {
    if (*iid != IID_IMAPITable) return Fail(MAPI_E_INTERFACE_NOT_SUPPORTED, "OpenProperty");
    LPMAPITABLE t = nullptr;
    // The container tables can also be opened as properties. These comparisons use the full tag
    // with its type, and an unlisted tag ends as MAPI_E_NO_SUPPORT.
    HRESULT hr = tag == PR_CONTAINER_HIERARCHY        ? GetHierarchyTable(0, &t)
                 : tag == PR_CONTAINER_CONTENTS       ? GetContentsTable(0, &t)
                 : tag == PR_FOLDER_ASSOCIATED_CONTENTS ? GetContentsTable(MAPI_ASSOCIATED, &t)
                                                        : MAPI_E_NO_SUPPORT;
    if (FAILED(hr)) return Fail(hr, "OpenProperty");
    *out = t;
    return S_OK;
  }

 private:
  // `p` must be an IMAPIFolder pointer that was converted to void*, because the static_cast cannot
  // check that. The dynamic_cast then rejects other implementations of the interface, and the core
  // comparison rejects folders of another StoreCore, whose row ids mean nothing here.
  FolderImpl* AsFolder(LPVOID p) {
    if (!p) return nullptr;
    auto* f = dynamic_cast<FolderImpl*>(static_cast<IMAPIFolder*>(p));
    return f && f->core() == core_.get() ? f : nullptr;
  }
  // A list with cValues 0 succeeds with no keys, even when lpbin is null. On failure `keys` may
  // hold the entries resolved so far, so callers must drop it.
  HRESULT KeysOf(LPENTRYLIST list, std::vector<std::string>* keys) {
    if (list->cValues && !list->lpbin) return MAPI_E_INVALID_PARAMETER;
    for (ULONG i = 0; i < list->cValues; ++i) {
      std::string key;
      if (HRESULT hr = core_->KeyOf(list->lpbin[i].lpb, list->lpbin[i].cb, &key); FAILED(hr)) return hr;
      keys->push_back(std::move(key));
    }
    return S_OK;
  }

  std::shared_ptr<StoreCore> core_;
  int64_t id_;
  // Set when the object is created and never changed, as saving a folder does not close it for
  // writing.
  bool writable_;
};

// ---------------------------------------------------------------------------
class AttachImpl;

// Holds a private working copy of a message in data_. Property, recipient and attachment changes
// touch that copy, and SaveChanges passes it on: to the core for a top-level message, to the
// owning attachment for an embedded one. Two open instances of the same message therefore do not
// see each other's unsaved changes.
class MessageImpl : public PropObject<IMessage> {
 public:
  // A top-level message (id 0: created, not saved yet).
  MessageImpl(std::shared_ptr<StoreCore> core, std::string key, int64_t id, int64_t parent, bool assoc,
              MessageData data, int64_t version, bool writable)
      : core_(std::move(core)), key_(std::move(key)), id_(id), parent_(parent), assoc_(assoc), data_(std::move(data)),
        version_(version), writable_(writable) {}
  // An embedded message of an attachment.
  MessageImpl(std::shared_ptr<StoreCore> core, AttachImpl* owner, MessageData data, bool writable);
  ~MessageImpl() override;

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return QueryFor(riid, ppv, {IID_IMessage}); }
  HRESULT SaveChanges(ULONG flags) override;
  HRESULT GetAttachmentTable(ULONG, LPMAPITABLE* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    // The rows come from this object's pending data, so the table must hold a reference to the
    // message. It shows attachments that were saved into the message even if the message itself
    // was not saved yet.
    ComPtr<MessageImpl> self = ComPtr<MessageImpl>::Share(this);
    *out = new TableImpl([self](const std::vector<ULONG>&) { return self->AttachmentRows(); }, kAttachColumns);
    return S_OK;
  }
  HRESULT OpenAttach(ULONG num, LPCIID iid, ULONG flags, LPATTACH* out) override;
  HRESULT CreateAttach(LPCIID iid, ULONG flags, ULONG* num, LPATTACH* out) override;
  HRESULT DeleteAttach(ULONG num, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
    if (HRESULT hr = Writable(); FAILED(hr)) return Fail(hr, "DeleteAttach");
    // Removes the attachment from the pending state; the store changes when the message is saved.
    // next_attach stays as it is, so the freed number is not given out again.
    if (!data_.attachments.erase(num)) return Fail(MAPI_E_NOT_FOUND, "DeleteAttach");
    return S_OK;
  }
  HRESULT GetRecipientTable(ULONG, LPMAPITABLE* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    // Here too the table reads data_ through the object and so has to keep the message alive.
    ComPtr<MessageImpl> self = ComPtr<MessageImpl>::Share(this);
    *out = new TableImpl([self](const std::vector<ULONG>&) { return self->RecipientRows(); }, kRecipColumns);
    return S_OK;
  }
  HRESULT ModifyRecipients(ULONG flags, LPADRLIST mods) override;
  HRESULT SubmitMessage(ULONG) override {
    // An empty key marks an embedded message, which has no place of its own in the store and
    // cannot be submitted.
    if (!key_.size()) return Fail(MAPI_E_NO_SUPPORT, "SubmitMessage");
    if (HRESULT hr = Writable(); FAILED(hr)) return Fail(hr, "SubmitMessage");
    const Value* f = Find(data_.props, PR_MESSAGE_FLAGS);
    ULONG flags = f ? static_cast<ULONG>(f->i()) : 0;
    // Other flag bits are kept. A message with MSGFLAG_READ and MSGFLAG_UNSENT, for example, ends
    // with MSGFLAG_READ and MSGFLAG_SUBMIT.
    data_.props[PROP_ID(PR_MESSAGE_FLAGS)] = Value::Long(PT_LONG, (flags | MSGFLAG_SUBMIT) & ~MSGFLAG_UNSENT);
    // Without KEEP_OPEN_READWRITE a successful save turns this object read-only, so a second
    // SubmitMessage on it returns MAPI_E_NO_ACCESS.
    return SaveChanges(KEEP_OPEN_READONLY);
  }

  // Called by an attachment's save: its content becomes part of this
  // message's pending state.
  void PutAttachment(const AttachData& a) {
    // Replaces the whole attachment of that number, not single properties. If two objects were
    // opened on the same attachment, the one saved last decides its content.
    data_.attachments[a.num] = a;
    // Keeps the next number above each stored one: with next_attach 3, storing number 5 raises it
    // to 6, while storing number 1 leaves it at 3.
    data_.next_attach = std::max(data_.next_attach, a.num + 1);
  }
  // The number is used up when it is handed out. Two attachments created before either is saved
  // get different numbers, and one that is never saved leaves a gap.
  ULONG NextAttachNum() { return data_.next_attach++; }
  std::shared_ptr<StoreCore> core() const { return core_; }

 protected:
  HRESULT Visible(PropMap&, const PropMap*& out) override {
    // Points directly at the pending map, so reads show unsaved changes and no copy is made. The
    // scratch map stays unused.
    out = &data_.props;
    return S_OK;
  }
  bool Computed(ULONG tag, Value* out) override {
    // Matching on the id lets a request with another type in the tag, such as PT_UNSPECIFIED, find
    // the property too. A false return means the property is absent.
    switch (PROP_ID(tag)) {
      case PROP_ID(PR_ENTRYID):
      case PROP_ID(PR_RECORD_KEY):
        // A top-level message has its key from creation on, so its entry id can be read before the
        // first save. An embedded message has none.
        if (key_.empty()) return false;
        *out = Value::Bytes(PT_BINARY, core_->EntryIdOf(key_));
        return true;
      case PROP_ID(PR_PARENT_ENTRYID): {
        if (key_.empty()) return false;
        std::string p;
        // A saved message asks the core for its parent by row id instead of trusting parent_,
        // which was recorded when this object was made.
        if (id_ ? core_->ComputeMessageParent(id_, &p) : false) {
          *out = Value::Bytes(PT_BINARY, p);
          return true;
        }
        Value v;
        // Before the first save there is no row to ask about, so the entry id of the folder the
        // message was created in is used. A saved message whose lookup failed gets here too and
        // reports no parent.
        if (!id_ && core_->ComputeFolderProp(parent_, PR_ENTRYID, &v)) {
          *out = v;
          return true;
        }
        return false;
      }
      // Follows the pending attachments, so it changes as soon as an attachment is saved into the
      // message or deleted from it.
      case PROP_ID(PR_HASATTACH):
        *out = Value::Bool(!data_.attachments.empty());
        return true;
      case PROP_ID(PR_CHANGE_KEY): {
        // The store's save count of the message, as this instance last
        // opened or saved it.
        if (key_.empty() || !id_) return false;
        // Writes the version as eight bytes, lowest first, independent of the machine's byte
        // order. Version 258 (0x0102) becomes 02 01 followed by six zero bytes.
        std::string bytes(sizeof(uint64_t), '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
          bytes[i] = static_cast<char>((static_cast<uint64_t>(version_) >> (8 * i)) & 0xFF);
        *out = Value::Bytes(PT_BINARY, bytes);
        return true;
      }
      case PROP_ID(PR_OBJECT_TYPE):
        *out = Value::Long(PT_LONG, MAPI_MESSAGE);
        return true;
      // Built from the object's address: it tells apart instances that are alive at the same time,
      // even of one message, and must not be stored for later use.
      case PROP_ID(PR_INSTANCE_KEY):
        *out = Value::Bytes(PT_BINARY, InstanceKey(reinterpret_cast<uintptr_t>(this)));
        return true;
      default:
        // Tags without a case here go to the store's own properties; PR_STORE_ENTRYID and
        // PR_STORE_RECORD_KEY from ComputedTags are answered this way.
        return core_->ComputeStoreProp(tag, out);
    }
  }
  std::vector<ULONG> ComputedTags() override {
    // A tag in this list may still have no value: an embedded message has no entry id, and
    // PR_CHANGE_KEY is absent until the first save.
    return {PR_ENTRYID, PR_RECORD_KEY, PR_PARENT_ENTRYID, PR_HASATTACH, PR_OBJECT_TYPE, PR_STORE_ENTRYID,
            PR_STORE_RECORD_KEY, PR_INSTANCE_KEY, PR_CHANGE_KEY};
  }
  HRESULT Apply(const PropMap& set, const std::vector<ULONG>& remove) override {
    // Changes memory only; nothing reaches the store or the owning attachment before SaveChanges.
    ApplyToMap(data_.props, set, remove);
    return S_OK;
  }
  HRESULT Writable() override { return !writable_ ? MAPI_E_NO_ACCESS : S_OK; }
  StoreCore* Core() override { return core_.get(); }
  HRESULT OpenSpecial(ULONG tag, LPCIID iid, ULONG, LPUNKNOWN* out) override {
    if (*iid != IID_IMAPITable) return Fail(MAPI_E_INTERFACE_NOT_SUPPORTED, "OpenProperty");
    LPMAPITABLE t = nullptr;
    // Both tables read the pending state, so opening them as properties needs no prior save.
    HRESULT hr = tag == PR_MESSAGE_ATTACHMENTS  ? GetAttachmentTable(0, &t)
                 : tag == PR_MESSAGE_RECIPIENTS ? GetRecipientTable(0, &t)
                                                : MAPI_E_NO_SUPPORT;
    if (FAILED(hr)) return Fail(hr, "OpenProperty");
    *out = t;
    return S_OK;
  }

 private:
  std::vector<PropMap> AttachmentRows();
  std::vector<PropMap> RecipientRows() {
    std::vector<PropMap> rows;
    for (const RecipData& r : data_.recips) {
      PropMap row = r.props;
      // The row id is written over the copied properties and also serves as instance key, so a
      // recipient keeps its key when the table is loaded again.
      row[PROP_ID(PR_ROWID)] = Value::Long(PT_LONG, r.rowid);
      row[PROP_ID(PR_INSTANCE_KEY)] = Value::Bytes(PT_BINARY, InstanceKey(r.rowid));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::shared_ptr<StoreCore> core_;
  std::string key_;  // empty for embedded messages
  // Stays 0 until the first save of a top-level message, when SaveMessage fills it in. Embedded
  // messages keep 0.
  int64_t id_ = 0;
  int64_t parent_ = 0;
  bool assoc_ = false;
  MessageData data_;
  // The version this instance last loaded or saved. SaveMessage receives it and writes the new one
  // back.
  int64_t version_ = 0;
  bool writable_;
  AttachImpl* owner_ = nullptr;  // embedded: the attachment (one reference held)
};

// ---------------------------------------------------------------------------
class AttachImpl : public PropObject<IAttach> {
 public:
  // Holding the message keeps the place alive into which SaveChanges puts the data. No cycle
  // arises, because the message stores attachment data and not AttachImpl objects.
  AttachImpl(MessageImpl* msg, AttachData data, bool writable)
      : msg_(ComPtr<MessageImpl>::Share(msg)), data_(std::move(data)), writable_(writable) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return QueryFor(riid, ppv, {IID_IAttachment}); }
  HRESULT SaveChanges(ULONG flags) override {
    if (HRESULT hr = Writable(); FAILED(hr)) return Fail(hr, "SaveChanges");
    // Open streams must deliver their content into data_ before it is copied, or the message would
    // receive the attachment without it.
    if (HRESULT hr = FlushStreams(); FAILED(hr)) return Fail(hr, "SaveChanges");
    // This is one step of two: the attachment is now part of the message's pending state, and the
    // message's own SaveChanges brings it to the store.
    msg_->PutAttachment(data_);
    if (!(flags & KEEP_OPEN_READWRITE)) writable_ = false;
    return S_OK;
  }
  // Takes a copy of the embedded message's state and replaces an earlier one. The attachment still
  // has to be saved, and after it the outer message, before the change reaches the store. The box
  // is needed because message data contains attachment data, which in turn can contain message
  // data.
  void PutEmbedded(const MessageData& m) { data_.embedded = Box<MessageData>(m); }

 protected:
  HRESULT Visible(PropMap&, const PropMap*& out) override {
    out = &data_.props;
    return S_OK;
  }
  bool Computed(ULONG tag, Value* out) override {
    switch (PROP_ID(tag)) {
      case PROP_ID(PR_ATTACH_NUM):
        *out = Value::Long(PT_LONG, data_.num);
        return true;
      // Calculated from the pending properties at each request, so it follows unsaved writes.
      case PROP_ID(PR_ATTACH_SIZE):
        *out = AttachSize(data_.props);
        return true;
      case PROP_ID(PR_OBJECT_TYPE):
        *out = Value::Long(PT_LONG, MAPI_ATTACH);
        return true;
      default:
        return false;
    }
  }
  std::vector<ULONG> ComputedTags() override { return {PR_ATTACH_NUM, PR_ATTACH_SIZE, PR_OBJECT_TYPE}; }
  HRESULT Apply(const PropMap& set, const std::vector<ULONG>& remove) override {
    ApplyToMap(data_.props, set, remove);
    return S_OK;
  }
  HRESULT Writable() override { return writable_ ? S_OK : MAPI_E_NO_ACCESS; }
  StoreCore* Core() override { return msg_->core().get(); }
  HRESULT OpenSpecial(ULONG tag, LPCIID iid, ULONG flags, LPUNKNOWN* out) override {
    if (PROP_ID(tag) != PROP_ID(PR_ATTACH_DATA_OBJ)) return Fail(MAPI_E_NO_SUPPORT, "OpenProperty");
    if (*iid != IID_IMessage) return Fail(MAPI_E_INTERFACE_NOT_SUPPORTED, "OpenProperty");
    // MAPI_CREATE starts an empty message even if one is present, and implies write access.
    // Without it a missing embedded message is MAPI_E_NOT_FOUND, and an existing one opens
    // read-only unless MAPI_MODIFY is given.
    const bool create = flags & MAPI_CREATE;
    if (!data_.embedded && !create) return Fail(MAPI_E_NOT_FOUND, "OpenProperty");
    // Writing to the embedded message changes this attachment in the end, so a writable open
    // requires the attachment to be writable.
    const bool write = create || (flags & MAPI_MODIFY);
    if (write)
      if (HRESULT hr = Writable(); FAILED(hr)) return Fail(hr, "OpenProperty");
    // The embedded message edits its own copy. With MAPI_CREATE the old content stays in
    // data_.embedded until the new message is saved through PutEmbedded.
    MessageData m = (data_.embedded && !create) ? *data_.embedded : MessageData{};
    *out = static_cast<IMessage*>(new MessageImpl(msg_->core(), this, std::move(m), write));
    return S_OK;
  }

 private:
  ComPtr<MessageImpl> msg_;
  AttachData data_;
  bool writable_;
};

MessageImpl::MessageImpl(std::shared_ptr<StoreCore> core, AttachImpl* owner, MessageData data, bool writable)
    : core_(std::move(core)), data_(std::move(data)), writable_(writable), owner_(owner) {
  // Keeps the attachment alive, and through its msg_ the outer message as well, until the
  // destructor gives the reference back. The key stays empty and the id 0, which marks the message
  // as embedded.
  owner_->AddRef();
}

MessageImpl::~MessageImpl() {
  if (owner_) owner_->Release();
}

HRESULT MessageImpl::SaveChanges(ULONG flags) {
  // Runs before the access check and before streams are flushed, so property changes the hook
  // makes are part of this same save. It also runs for a read-only message whose save then fails.
  // Embedded messages do not trigger it.
  if (!owner_) RunSaveHook(this);
  if (HRESULT hr = Writable(); FAILED(hr)) return Fail(hr, "SaveChanges");
  // Must come before data_ is passed on, so that what was written to open streams is included.
  if (HRESULT hr = FlushStreams(); FAILED(hr)) return Fail(hr, "SaveChanges");
  if (owner_) {
    owner_->PutEmbedded(data_);
  } else {
    const int64_t now = Now();
    // Set while the message has no row yet, and from the same `now` as the modification time, so
    // both are equal after the first save. A retry after a failed first save sets it anew.
    if (!id_) data_.props[PROP_ID(PR_CREATION_TIME)] = Value::Long(PT_SYSTIME, now);
    data_.props[PROP_ID(PR_LAST_MODIFICATION_TIME)] = Value::Long(PT_SYSTIME, now);
    // Passes the version this instance knows together with the force flag, and receives the new
    // row id and version through the pointers. On failure the method returns before writable_
    // changes, so the object stays open for another attempt.
    HRESULT hr = core_->SaveMessage(&id_, key_, parent_, assoc_, data_, version_, flags & FORCE_SAVE, &version_);
    if (FAILED(hr)) return Fail(hr, "SaveChanges");
  }
  // Applies to embedded and top-level messages alike: unless the caller asks for
  // KEEP_OPEN_READWRITE, later writes through this object are refused.
  if (!(flags & KEEP_OPEN_READWRITE)) writable_ = false;
  return S_OK;
}

HRESULT MessageImpl::OpenAttach(ULONG num, LPCIID iid, ULONG flags, LPATTACH* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  // Searches the pending state, so an attachment from CreateAttach is found here once it has been
  // saved.
  auto it = data_.attachments.find(num);
  if (it == data_.attachments.end()) return Fail(MAPI_E_NOT_FOUND, "OpenAttach");
  // The new object gets a copy of the attachment data, and its changes return through
  // PutAttachment. Asking for write access on a read-only message is no error: the attachment
  // simply opens read-only.
  if (iid && *iid != IID_IAttachment && *iid != IID_IMAPIProp && *iid != IID_IUnknown)
    return Fail(MAPI_E_INTERFACE_NOT_SUPPORTED, "OpenAttach");
  *out = new AttachImpl(this, it->second, writable_ && WantsWrite(flags));
  return S_OK;
}

HRESULT MessageImpl::CreateAttach(LPCIID iid, ULONG, ULONG* num, LPATTACH* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (HRESULT hr = Writable(); FAILED(hr)) return Fail(hr, "CreateAttach");
  if (iid && *iid != IID_IAttachment && *iid != IID_IMAPIProp && *iid != IID_IUnknown)
    return Fail(MAPI_E_INTERFACE_NOT_SUPPORTED, "CreateAttach");
  AttachData a;
  // Taken after the checks, so a refused call uses up no number. The attachment is not listed in
  // the message until its own SaveChanges runs.
  a.num = NextAttachNum();
  if (num) *num = a.num;
  *out = new AttachImpl(this, std::move(a), true);
  return S_OK;
}

std::vector<PropMap> MessageImpl::AttachmentRows() {
  std::vector<PropMap> rows;
  for (const auto& [num, a] : data_.attachments) {
    PropMap row = a.props;
    // These values are written over the copied properties, so a stored property with the same id
    // cannot hide the real number or size.
    row[PROP_ID(PR_ATTACH_NUM)] = Value::Long(PT_LONG, num);
    row[PROP_ID(PR_ATTACH_SIZE)] = AttachSize(a.props);
    row[PROP_ID(PR_INSTANCE_KEY)] = Value::Bytes(PT_BINARY, InstanceKey(num));
    row[PROP_ID(PR_OBJECT_TYPE)] = Value::Long(PT_LONG, MAPI_ATTACH);
    rows.push_back(std::move(row));
  }
  return rows;
}

HRESULT MessageImpl::ModifyRecipients(ULONG flags, LPADRLIST mods) {
  if (HRESULT hr = Writable(); FAILED(hr)) return Fail(hr, "ModifyRecipients");
  if (!mods) return Fail(MAPI_E_INVALID_PARAMETER, "ModifyRecipients");
  // Splits one entry into storable properties and its row id. PR_ROWID never lands among the
  // properties; with a type other than PT_LONG it is ignored.
  auto props_of = [](const ADRENTRY& e, PropMap* out, std::optional<ULONG>* rowid) {
    for (ULONG j = 0; j < e.cValues && e.rgPropVals; ++j) {
      const SPropValue& pv = e.rgPropVals[j];
      if (PROP_ID(pv.ulPropTag) == PROP_ID(PR_ROWID)) {
        if (PROP_TYPE(pv.ulPropTag) == PT_LONG) *rowid = static_cast<ULONG>(pv.Value.l);
        continue;
      }
      Value v;
      // Properties of a type that cannot be stored or converted are left out without failing the
      // call.
      if (StorableType(PROP_TYPE(pv.ulPropTag)) && FromSProp(pv, &v)) (*out)[PROP_ID(pv.ulPropTag)] = std::move(v);
    }
  };
  // Flags of 0 replace the whole list. next_rowid is not reset: if the old rows were 0 and 1, two
  // new recipients get 2 and 3.
  if (flags == 0) data_.recips.clear();
  for (ULONG i = 0; i < mods->cEntries; ++i) {
    PropMap props;
    std::optional<ULONG> rowid;
    props_of(mods->aEntries[i], &props, &rowid);
    // Removal is tested first and wins if both bits are set. Entries without a row id, or with an
    // unknown one, change nothing.
    if (flags & MODRECIP_REMOVE) {
      if (rowid) std::erase_if(data_.recips, [&](const RecipData& r) { return r.rowid == *rowid; });
    } else if (flags & MODRECIP_MODIFY) {
      // The entry's properties replace the recipient's full set; they are not merged, so a
      // property the caller leaves out is lost. The row id stays.
      for (auto& r : data_.recips)
        if (rowid && r.rowid == *rowid) r.props = props;
    } else {
      // A new recipient is numbered here, and a row id supplied by the caller is not used.
      data_.recips.push_back(RecipData{data_.next_rowid++, std::move(props)});
    }
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
class MsgStoreImpl : public PropObject<IMsgStore> {
 public:
  MsgStoreImpl(std::shared_ptr<StoreCore> core, StoreInfo info, bool writable)
      : core_(std::move(core)), info_(std::move(info)), writable_(writable) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return QueryFor(riid, ppv, {IID_IMsgStore}); }
  HRESULT SaveChanges(ULONG) override { return S_OK; }
  HRESULT Advise(ULONG cb, LPENTRYID eid, ULONG mask, LPMAPIADVISESINK sink, ULONG* connection) override {
    if (!sink || !connection) return Fail(MAPI_E_INVALID_PARAMETER, "Advise");
    std::string filter;
    // Without an entry id the filter stays empty. With one, KeyOf serves as a check of the id, and
    // the full entry id, not the key, becomes the filter.
    if (cb && eid) {
      std::string key;
      if (HRESULT hr = core_->KeyOf(eid, cb, &key); FAILED(hr)) return Fail(hr, "Advise");
      filter = Bytes(eid, cb);
    }
    return core_->Advise(filter, mask, ComPtr<IMAPIAdviseSink>::Share(sink), connection);
  }
  HRESULT Unadvise(ULONG connection) override {
    HRESULT hr = core_->Unadvise(connection);
    return FAILED(hr) ? Fail(hr, "Unadvise") : hr;
  }
  // Compares length and bytes and does not look at what the ids refer to. The result is 1 or 0,
  // and two absent ids count as equal.
  HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG, ULONG* result) override {
    if (!result) return MAPI_E_INVALID_PARAMETER;
    *result = Bytes(e1, cb1) == Bytes(e2, cb2);
    return S_OK;
  }
  HRESULT OpenEntry(ULONG cb, LPENTRYID eid, LPCIID iid, ULONG flags, ULONG* type, LPUNKNOWN* out) override {
    HRESULT hr = OpenStoreEntry(core_, cb, eid, iid, flags, type, out);
    return FAILED(hr) ? Fail(hr, "OpenEntry") : hr;
  }
  HRESULT AbortSubmit(ULONG cb, LPENTRYID eid, ULONG) override {
    std::string key;
    if (HRESULT hr = core_->KeyOf(eid, cb, &key); FAILED(hr)) return Fail(hr, "AbortSubmit");
    auto row = core_->FindByKey(key);
    // A folder's entry id resolves to a row as well, so the kind has to be checked before message
    // flags are touched.
    if (!row || row->kind != MAPI_MESSAGE) return Fail(MAPI_E_NOT_FOUND, "AbortSubmit");
    // Works on the stored row by its id. A MessageImpl that is already open has its own copy of
    // the flags and does not see the change.
    HRESULT hr = core_->SetMessageFlagsDirect(row->id, MSGFLAG_SUBMIT, 0);
    return FAILED(hr) ? Fail(hr, "AbortSubmit") : hr;
  }

 protected:
  HRESULT Visible(PropMap& scratch, const PropMap*& out) override {
    out = &scratch;
    // The store's own properties belong to a separate object in the core, read by its id in the
    // same way as a folder's.
    return core_->ReadProps(core_->StoreObjectId(), &scratch);
  }
  bool Computed(ULONG tag, Value* out) override {
    switch (PROP_ID(tag)) {
      // The store's entry id and record key are its own.
      case PROP_ID(PR_ENTRYID):
        // On the store object PR_ENTRYID means the store itself, so it is mapped to the store tag.
        // On a message the same tag gives the message's id.
        return core_->ComputeStoreProp(PR_STORE_ENTRYID, out);
      case PROP_ID(PR_RECORD_KEY):
        return core_->ComputeStoreProp(PR_STORE_RECORD_KEY, out);
      case PROP_ID(PR_MDB_PROVIDER):
        *out = Value::Bytes(PT_BINARY, UidBytes(kStoreProviderUid));
        return true;
      case PROP_ID(PR_OBJECT_TYPE):
        *out = Value::Long(PT_LONG, MAPI_STORE);
        return true;
      // Comes from the StoreInfo copied when the store was opened, so a later change of the
      // default store does not show in this object.
      case PROP_ID(PR_DEFAULT_STORE):
        *out = Value::Bool(info_.is_default);
        return true;
      default:
        return core_->ComputeStoreProp(tag, out);
    }
  }
  std::vector<ULONG> ComputedTags() override {
    return {PR_ENTRYID, PR_STORE_ENTRYID, PR_RECORD_KEY, PR_STORE_RECORD_KEY, PR_MDB_PROVIDER, PR_OBJECT_TYPE,
            PR_DEFAULT_STORE};
  }
  HRESULT Apply(const PropMap& set, const std::vector<ULONG>& remove) override {
    // Uses the folder write path on the store object's id; the change goes to the core at once.
    return core_->WriteFolderProps(core_->StoreObjectId(), set, remove, false);
  }
  HRESULT Writable() override { return writable_ ? S_OK : MAPI_E_NO_ACCESS; }
  StoreCore* Core() override { return core_.get(); }

 private:
  std::shared_ptr<StoreCore> core_;
  StoreInfo info_;
  bool writable_;
};

// Write access to a store is requested with MDB_WRITE and not with MAPI_MODIFY, so WantsWrite does
// not fit here.
HRESULT NewMsgStore(std::shared_ptr<StoreCore> core, const StoreInfo& info, ULONG flags, LPMDB* out) {
  *out = new MsgStoreImpl(std::move(core), info, flags & (MDB_WRITE | MAPI_BEST_ACCESS));
  return S_OK;
}

// Shared by the folder's and the store's OpenEntry. It returns plain error codes, and those
// callers record them under their own name with Fail.
HRESULT OpenStoreEntry(const std::shared_ptr<StoreCore>& core, ULONG cb, const void* eid, LPCIID iid, ULONG flags,
                       ULONG* type, LPUNKNOWN* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (flags & MAPI_UNICODE) return MAPI_E_BAD_CHARWIDTH;
  std::optional<ObjRow> row;
  // An absent entry id means the root folder.
  if (cb == 0 || !eid) {
    row = core->FindById(core->RootId());
  } else {
    std::string key;
    if (HRESULT hr = core->KeyOf(eid, cb, &key); FAILED(hr)) return hr;
    row = core->FindByKey(key);
  }
  if (!row) return MAPI_E_NOT_FOUND;
  // Owns the new object until HandOut has succeeded; if the requested interface is refused, the
  // object is released on return.
  ComPtr<IUnknown> obj;
  const bool write = WantsWrite(flags);
  if (row->kind == MAPI_FOLDER) {
    obj = ComPtr<IUnknown>(static_cast<IMAPIFolder*>(new FolderImpl(core, row->id, write)));
  } else if (row->kind == MAPI_MESSAGE) {
    MessageData data;
    int64_t version = 0;
    // A message is loaded completely at this point together with its version, while a folder
    // object reads its properties on demand.
    if (HRESULT hr = core->LoadMessage(row->id, &data, &version); FAILED(hr)) return hr;
    obj = ComPtr<IUnknown>(static_cast<IMessage*>(
        new MessageImpl(core, row->key, row->id, row->parent, row->assoc, std::move(data), version, write)));
  } else {
    return MAPI_E_NOT_FOUND;
  }
  if (HRESULT hr = HandOut(obj.get(), iid, out); FAILED(hr)) return hr;
  // Written on success alone, so a caller must not read the type after an error.
  if (type) *type = row->kind;
  return S_OK;
}

HRESULT FolderImpl::CreateMessage(LPCIID iid, ULONG flags, LPMESSAGE* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (iid && *iid != IID_IMessage && *iid != IID_IMAPIProp && *iid != IID_IUnknown)
    return Fail(MAPI_E_INTERFACE_NOT_SUPPORTED, "CreateMessage");
  // Catches a folder that was deleted while this object was still open. Nothing is written here,
  // so the check does not replace the one a later save may need.
  if (!core_->FindById(id_)) return Fail(MAPI_E_OBJECT_DELETED, "CreateMessage");
  // The random key gives the message an entry id before it has a row. Id 0 and version 0 mark it
  // as unsaved; the first SaveChanges creates it in this folder.
  std::string key = UidBytes(RandomUid());
  *out = new MessageImpl(core_, std::move(key), 0, id_, flags & MAPI_ASSOCIATED, MessageData{}, 0, true);
  return S_OK;
}

}  // namespace cvplatform::mapi::detail

namespace cvplatform::mapi {

// An empty function removes the hook. A save that has already copied the previous hook may still
// be running it after this call returns, so what the hook uses must outlive that.
void SetMessageSaveHook(std::function<void(IMessage*)> hook) {
  std::lock_guard lock(detail::save_hook_mutex);
  // Has to come before the move below, which leaves `hook` in an unspecified state.
  detail::save_hooked.store(static_cast<bool>(hook), std::memory_order_release);
  detail::SaveHook() = std::move(hook);
}

}  // namespace cvplatform::mapi
