// The store's COM objects. PropObject implements IMAPIProp once over a few
// hooks; each object kind supplies where its properties live.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mapi/detail/profiles.h"
#include "platform/mapi/detail/props.h"
#include "platform/mapi/detail/store.h"
#include "platform/mapi/mapix.h"

namespace cvplatform::mapi::detail {

class StreamImpl;

// What a property stream writes back into.
class StreamOwner {
 public:
  virtual HRESULT WriteFromStream(ULONG tag, std::string data) = 0;
  // The property's current bytes (empty when it has none), or a reader of
  // them when they are kept out of line.
  virtual void ReadForStream(ULONG tag, std::string& data, std::unique_ptr<BlobReader>& stored) = 0;
  virtual void DetachStream(StreamImpl* s) = 0;

 protected:
  ~StreamOwner() = default;
};

class PropObjectBase : public RefCounted, public StreamOwner {
 public:
  HRESULT DoGetLastError(HRESULT hr, ULONG flags, LPMAPIERROR* out);
  HRESULT DoGetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* out);
  HRESULT DoGetPropList(ULONG flags, LPSPropTagArray* out);
  HRESULT DoSetProps(ULONG n, LPSPropValue values, LPSPropProblemArray* problems);
  HRESULT DoDeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems);
  HRESULT DoOpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags, LPUNKNOWN* out);
  HRESULT DoGetIDsFromNames(ULONG n, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* out);
  HRESULT DoGetNamesFromIDs(LPSPropTagArray* tags, LPGUID guid, ULONG flags, ULONG* count, LPMAPINAMEID** out);

  HRESULT WriteFromStream(ULONG tag, std::string data) override;
  void ReadForStream(ULONG tag, std::string& data, std::unique_ptr<BlobReader>& stored) override;
  void DetachStream(StreamImpl* s) override;

 protected:
  ~PropObjectBase() override;
  // The stored properties as they are now (pending state for transacted
  // objects). scratch may be used to hold them.
  virtual HRESULT Visible(PropMap& scratch, const PropMap*& out) = 0;
  // Visible for a read of the given tags alone: out holds at least those
  // of them the object has. By default, Visible.
  virtual HRESULT VisibleOf(const std::vector<ULONG>& tags, PropMap& scratch, const PropMap*& out) {
    (void)tags;
    return Visible(scratch, out);
  }
  // A read of computed properties alone: those of tags the object has, by
  // property id, into out; fails as Visible does when the object is not
  // there. By default the object is looked at, then each tag computed.
  virtual HRESULT ComputedOnly(const std::vector<ULONG>& tags, PropMap* out);
  // Live computed properties; false when tag is not computed here.
  virtual bool Computed(ULONG tag, Value* out) = 0;
  virtual std::vector<ULONG> ComputedTags() = 0;
  // Whether a tag of ComputedTags has this property id.
  virtual bool IsComputedId(ULONG id);
  // Writes (into the pending state, or at once for folders).
  virtual HRESULT Apply(const PropMap& set, const std::vector<ULONG>& remove) = 0;
  virtual HRESULT Writable() = 0;
  virtual StoreCore* Core() = 0;
  // OpenProperty for the object's own kinds (tables, embedded messages).
  virtual HRESULT OpenSpecial(ULONG tag, LPCIID iid, ULONG flags, LPUNKNOWN* out);
  virtual IUnknown* Self() = 0;

  HRESULT Fail(HRESULT hr, std::string context);
  HRESULT FlushStreams();

 private:
  std::mutex error_mu_;
  HRESULT last_hr_ = S_OK;
  std::string last_context_;
  std::vector<StreamImpl*> streams_;
};

// Puts the IMAPIProp methods of interface I onto PropObjectBase.
template <class I>
class PropObject : public I, public PropObjectBase {
 public:
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT GetLastError(HRESULT hr, ULONG flags, LPMAPIERROR* out) override { return DoGetLastError(hr, flags, out); }
  HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* out) override {
    return DoGetProps(tags, flags, count, out);
  }
  HRESULT GetPropList(ULONG flags, LPSPropTagArray* out) override { return DoGetPropList(flags, out); }
  HRESULT OpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags, LPUNKNOWN* out) override {
    return DoOpenProperty(tag, iid, options, flags, out);
  }
  HRESULT SetProps(ULONG n, LPSPropValue values, LPSPropProblemArray* problems) override {
    return DoSetProps(n, values, problems);
  }
  HRESULT DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) override {
    return DoDeleteProps(tags, problems);
  }
  HRESULT GetNamesFromIDs(LPSPropTagArray* tags, LPGUID guid, ULONG flags, ULONG* count,
                          LPMAPINAMEID** out) override {
    return DoGetNamesFromIDs(tags, guid, flags, count, out);
  }
  HRESULT GetIDsFromNames(ULONG n, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* out) override {
    return DoGetIDsFromNames(n, names, flags, out);
  }

 protected:
  IUnknown* Self() override { return this; }
  // Answers the IIDs given, in addition to IUnknown and IMAPIProp.
  HRESULT QueryFor(REFIID riid, void** ppv, std::initializer_list<IID> iids) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMAPIProp) {
      *ppv = static_cast<I*>(this);
    } else {
      for (const IID& i : iids)
        if (riid == i) *ppv = static_cast<I*>(this);
    }
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
};

// Hands out a new reference to obj as the requested interface.
HRESULT HandOut(IUnknown* obj, LPCIID iid, LPUNKNOWN* out);

// --- tables ----------------------------------------------------------------
// Rows are produced by a loader that is given the property tags needed
// (columns, restriction, sort order); restriction and order are applied here.
class TableImpl : public IMAPITable, public RefCounted {
 public:
  using Loader = std::function<std::vector<PropMap>(const std::vector<ULONG>& tags)>;
  TableImpl(Loader loader, std::vector<ULONG> default_columns);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT GetLastError(HRESULT hr, ULONG flags, LPMAPIERROR* out) override;
  HRESULT SetColumns(LPSPropTagArray tags, ULONG flags) override;
  HRESULT QueryColumns(ULONG flags, LPSPropTagArray* out) override;
  HRESULT GetRowCount(ULONG flags, ULONG* count) override;
  HRESULT SeekRow(BOOKMARK origin, LONG count, LONG* sought) override;
  HRESULT Restrict(LPSRestriction res, ULONG flags) override;
  HRESULT SortTable(LPSSortOrderSet sort, ULONG flags) override;
  HRESULT QueryRows(LONG count, ULONG flags, LPSRowSet* out) override;

 private:
  void Load();
  Loader loader_;
  std::vector<ULONG> columns_;
  OwnedRestriction restriction_;
  std::vector<SSortOrder> sort_;
  std::vector<PropMap> rows_;
  bool loaded_ = false;
  size_t pos_ = 0;
  HRESULT last_hr_ = S_OK;
};

// Fills a MAPI row (its own buffer) with the columns of one row.
HRESULT MakeRow(const PropMap& row, const std::vector<ULONG>& columns, SRow* out);

// --- store objects ---------------------------------------------------------
class MsgStoreImpl;
class FolderImpl;
class MessageImpl;
class AttachImpl;

// Opens a folder or message of the store by entry id (empty: the root).
HRESULT OpenStoreEntry(const std::shared_ptr<StoreCore>& core, ULONG cb, const void* eid, LPCIID iid, ULONG flags,
                       ULONG* type, LPUNKNOWN* out);

HRESULT NewMsgStore(std::shared_ptr<StoreCore> core, const StoreInfo& info, ULONG flags, LPMDB* out);

// A one-off entry id; false when the bytes are not one.
struct OneOff {
  std::string name, type, address;
  bool unicode = false;
};
bool ParseOneOff(const void* eid, ULONG cb, OneOff* out);
std::string MakeOneOff(const std::string& name, const std::string& type, const std::string& address, bool no_rich_info);

}  // namespace cvplatform::mapi::detail
