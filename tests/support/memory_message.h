// In-memory stand-ins for a message, a folder, a session and its address
// book, for wrapper tests that must watch every save, provoke a save conflict
// or a failing address book: things a real store does not let a test see or
// steer. Properties are kept by tag; absent values (or values of another
// type) read as PT_ERROR cells with MAPI_E_NOT_FOUND, as the store does.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/mapi.h"

namespace cvtest {

class MemoryMessage : public RefCounted, public IMessage {
 public:
  static ComPtr<MemoryMessage> Create();

  // While set, a save without FORCE_SAVE fails with MAPI_E_OBJECT_CHANGED,
  // as when another open instance of the message saved first. A successful
  // save clears it.
  void SetChangedElsewhere(bool changed) { changed_elsewhere_ = changed; }
  // While not S_OK, every save fails with this result.
  void SetSaveFailure(HRESULT hr) { save_failure_ = hr; }
  // Flags of every SaveChanges call, and what each returned.
  const std::vector<ULONG>& SaveFlags() const { return save_flags_; }
  const std::vector<HRESULT>& SaveResults() const { return save_results_; }
  // Number of values held (standard and named).
  size_t PropCount() const { return props_.size(); }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // IMAPIProp
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* e) override;
  HRESULT SaveChanges(ULONG ulFlags) override;
  HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* props) override;
  HRESULT GetPropList(ULONG flags, LPSPropTagArray* tags) override;
  HRESULT OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT SetProps(ULONG count, LPSPropValue props, LPSPropProblemArray* problems) override;
  HRESULT DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) override;
  HRESULT GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT GetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* tags) override;
  // IMessage: attachments and recipients are not kept.
  HRESULT GetAttachmentTable(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT OpenAttach(ULONG, LPCIID, ULONG, LPATTACH*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT CreateAttach(LPCIID, ULONG, ULONG*, LPATTACH*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT DeleteAttach(ULONG, ULONG_PTR, LPMAPIPROGRESS, ULONG) override { return MAPI_E_NO_SUPPORT; }
  HRESULT GetRecipientTable(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT ModifyRecipients(ULONG, LPADRLIST) override { return MAPI_E_NO_SUPPORT; }
  HRESULT SubmitMessage(ULONG) override { return MAPI_E_NO_SUPPORT; }

 private:
  MemoryMessage() = default;
  struct Name {
    GUID set;
    ULONG kind;
    LONG lid;
    std::wstring name;
  };
  std::map<ULONG, MapiBuffer<SPropValue>> props_;  // by property id
  std::vector<Name> names_;                        // id = 0x8000 + index
  bool changed_elsewhere_ = false;
  HRESULT save_failure_ = S_OK;
  std::vector<ULONG> save_flags_;
  std::vector<HRESULT> save_results_;
};

// A folder that creates MemoryMessages (or fails to, on request).
class MemoryFolder : public RefCounted, public IMAPIFolder {
 public:
  static ComPtr<MemoryFolder> Create();
  void SetCreateResult(HRESULT hr) { create_result_ = hr; }
  const std::vector<ComPtr<MemoryMessage>>& Created() const { return created_; }

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* e) override;
  HRESULT SaveChanges(ULONG) override { return S_OK; }
  HRESULT GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT GetPropList(ULONG, LPSPropTagArray*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT DeleteProps(LPSPropTagArray, LPSPropProblemArray*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT GetContentsTable(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT GetHierarchyTable(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT CreateMessage(LPCIID iid, ULONG flags, LPMESSAGE* message) override;
  HRESULT CopyMessages(LPENTRYLIST, LPCIID, LPVOID, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT DeleteMessages(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) override { return MAPI_E_NO_SUPPORT; }
  HRESULT CreateFolder(ULONG, LPSTR, LPSTR, LPCIID, ULONG, LPMAPIFOLDER*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT CopyFolder(ULONG, LPENTRYID, LPCIID, LPVOID, LPSTR, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT DeleteFolder(ULONG, LPENTRYID, ULONG_PTR, LPMAPIPROGRESS, ULONG) override { return MAPI_E_NO_SUPPORT; }

 private:
  MemoryFolder() = default;
  HRESULT create_result_ = S_OK;
  std::vector<ComPtr<MemoryMessage>> created_;
};

// An address book whose CreateOneOff builds the published one-off layout
// with 8-bit strings, or hands back a given entry, or fails.
class MemoryAddressBook : public RefCounted, public IAddrBook {
 public:
  static ComPtr<MemoryAddressBook> Create();
  void SetOneOffResult(HRESULT hr) { one_off_result_ = hr; }
  // The entry the next CreateOneOff calls hand back instead of building one.
  void SetOneOffOverride(std::optional<std::vector<BYTE>> entry) { override_ = std::move(entry); }
  // The last CreateOneOff's arguments: name, type, address, flags.
  struct Call {
    std::string name, type, address;
    ULONG flags;
  };
  const std::vector<Call>& Calls() const { return calls_; }

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* e) override;
  HRESULT OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT CreateOneOff(LPSTR name, LPSTR type, LPSTR address, ULONG flags, ULONG* cb, LPENTRYID* entry) override;
  HRESULT ResolveName(ULONG_PTR, ULONG, LPSTR, LPADRLIST) override { return MAPI_E_NO_SUPPORT; }

 private:
  MemoryAddressBook() = default;
  HRESULT one_off_result_ = S_OK;
  std::optional<std::vector<BYTE>> override_;
  std::vector<Call> calls_;
};

// A session that only opens its address book (or fails to, on request).
class MemorySession : public RefCounted, public IMAPISession {
 public:
  static ComPtr<MemorySession> Create();
  MemoryAddressBook* Book() const { return book_.get(); }
  void SetOpenAddressBookResult(HRESULT hr) { open_result_ = hr; }

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* e) override;
  HRESULT GetMsgStoresTable(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT OpenMsgStore(ULONG_PTR, ULONG, LPENTRYID, LPCIID, ULONG, LPMDB*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT OpenAddressBook(ULONG_PTR, LPCIID, ULONG, LPADRBOOK* book) override;
  HRESULT OpenProfileSection(LPMAPIUID, LPCIID, ULONG, LPPROFSECT*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT Logoff(ULONG_PTR, ULONG, ULONG) override { return S_OK; }

 private:
  MemorySession();
  ComPtr<MemoryAddressBook> book_;
  HRESULT open_result_ = S_OK;
};

}  // namespace cvtest
