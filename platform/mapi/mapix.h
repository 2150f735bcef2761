// The interfaces of the message store and the session functions: MAPI-shaped
// (same names and method shapes), implemented on SQLite by platform/mapi.
//
// Objects are reference counted (IUnknown); hold them in ComPtr. Every out
// buffer (property values, tag arrays, rows, entry ids, errors) is a MAPI
// buffer: free it with MAPIFreeBuffer (rows with FreeProws), or hold it in
// MapiBuffer / RowSetPtr from mapiutil.h.
//
// Threads: a session and a store may be used from several threads at once;
// one open folder, message, attachment or table object by one thread at a
// time. Notifications arrive on the store's own notification thread.
//
// What callers may rely on:
// - Entry ids are byte strings, the same in every session, valid from
//   CreateMessage on, unchanged by saves and moves. An empty entry id opens
//   the root folder; a deleted object gives MAPI_E_NOT_FOUND; a malformed or
//   foreign one MAPI_E_INVALID_ENTRYID.
// - Messages, attachments and embedded messages are transacted and nest: an
//   attachment's SaveChanges puts it into its open message, the message's
//   SaveChanges writes everything (one durable SQLite transaction). Folder
//   and store property writes take effect at once. Saving a message that
//   another open instance saved since it was opened fails with
//   MAPI_E_OBJECT_CHANGED unless FORCE_SAVE is given. After SaveChanges
//   without KEEP_OPEN_READWRITE the object can still be read, not written.
// - GetProps answers an absent value, or one of another type than asked,
//   with a PT_ERROR cell holding MAPI_E_NOT_FOUND and the result
//   MAPI_W_ERRORS_RETURNED. Computed values (PR_ENTRYID, PR_PARENT_ENTRYID,
//   PR_CONTENT_COUNT, PR_SUBFOLDERS, PR_HASATTACH, PR_ATTACH_NUM,
//   PR_ATTACH_SIZE, PR_ROWID, ...) are live and cannot be set;
//   PR_LAST_MODIFICATION_TIME is stamped by every save. PR_CHANGE_KEY of a
//   saved message changes with every save of it (a move keeps it); an
//   instance shows the value of the save it opened or made itself.
// - Tables list rows in creation order unless sorted; restrictions and
//   columns work on any tag, named ones included; contents tables leave
//   associated messages out unless MAPI_ASSOCIATED is given; attachment and
//   recipient tables of an open message show its unsaved state. A table
//   reads its container again when sought back to BOOKMARK_BEGINNING.
// - Only 8-bit strings (UTF-8) are kept: PT_UNICODE values and MAPI_UNICODE
//   requests are refused with MAPI_E_BAD_CHARWIDTH (CreateOneOff excepted).
#pragma once

#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"

struct IMAPIProgress;  // progress objects are never shown here: pass nullptr
using LPMAPIPROGRESS = IMAPIProgress*;

struct IStream;
struct IMAPITable;
struct IMAPIAdviseSink;
struct IMAPIProp;
struct IMAPIContainer;
struct IMAPIFolder;
struct IMessage;
struct IAttach;
struct IMsgStore;
struct IMAPISession;
struct IAddrBook;
struct IMailUser;
struct IProfAdmin;
struct IProfSect;
using LPSTREAM = IStream*;
using LPMAPITABLE = IMAPITable*;
using LPMAPIADVISESINK = IMAPIAdviseSink*;
using LPMAPIPROP = IMAPIProp*;
using LPMAPICONTAINER = IMAPIContainer*;
using LPMAPIFOLDER = IMAPIFolder*;
using LPMESSAGE = IMessage*;
using LPATTACH = IAttach*;
using LPMDB = IMsgStore*;
using LPMAPISESSION = IMAPISession*;
using LPADRBOOK = IAddrBook*;
using LPMAILUSER = IMailUser*;
using LPPROFADMIN = IProfAdmin*;
using LPPROFSECT = IProfSect*;

// ---------------------------------------------------------------------------
// Byte stream over a binary property (attachment data).
struct STATSTG {
  LPWSTR pwcsName;
  DWORD type;
  ULARGE_INTEGER cbSize;
  DWORD grfMode;
};

struct IStream : IUnknown {
  virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
  virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
  virtual HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) = 0;
  virtual HRESULT SetSize(ULARGE_INTEGER libNewSize) = 0;
  virtual HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) = 0;
  virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
};

// ---------------------------------------------------------------------------
struct IMAPIAdviseSink : IUnknown {
  // One notification per call unless the store batches (a test option).
  virtual ULONG OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) = 0;
};

// ---------------------------------------------------------------------------
struct IMAPITable : IUnknown {
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  virtual HRESULT SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) = 0;
  virtual HRESULT QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) = 0;
  virtual HRESULT GetRowCount(ULONG ulFlags, ULONG* lpulCount) = 0;
  virtual HRESULT SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) = 0;
  virtual HRESULT Restrict(LPSRestriction lpRestriction, ULONG ulFlags) = 0;
  virtual HRESULT SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) = 0;
  virtual HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) = 0;
};

// ---------------------------------------------------------------------------
struct IMAPIProp : IUnknown {
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  virtual HRESULT SaveChanges(ULONG ulFlags) = 0;
  virtual HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                           LPSPropValue* lppPropArray) = 0;
  virtual HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) = 0;
  virtual HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                               LPUNKNOWN* lppUnk) = 0;
  virtual HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) = 0;
  virtual HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) = 0;
  virtual HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                  ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) = 0;
  virtual HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                  LPSPropTagArray* lppPropTags) = 0;
};

struct IMAPIContainer : IMAPIProp {
  virtual HRESULT GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                            ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
};

struct IMAPIFolder : IMAPIContainer {
  virtual HRESULT CreateMessage(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) = 0;
  virtual HRESULT CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder, ULONG_PTR ulUIParam,
                               LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
  virtual HRESULT DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                 ULONG ulFlags) = 0;
  virtual HRESULT CreateFolder(ULONG ulFolderType, LPSTR lpszFolderName, LPSTR lpszFolderComment,
                               LPCIID lpInterface, ULONG ulFlags, LPMAPIFOLDER* lppFolder) = 0;
  virtual HRESULT CopyFolder(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, LPVOID lpDestFolder,
                             LPSTR lpszNewFolderName, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                             ULONG ulFlags) = 0;
  virtual HRESULT DeleteFolder(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR ulUIParam,
                               LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
};

struct IMessage : IMAPIProp {
  virtual HRESULT GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags, LPATTACH* lppAttach) = 0;
  virtual HRESULT CreateAttach(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum,
                               LPATTACH* lppAttach) = 0;
  virtual HRESULT DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                               ULONG ulFlags) = 0;
  virtual HRESULT GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) = 0;
  virtual HRESULT SubmitMessage(ULONG ulFlags) = 0;
};

struct IAttach : IMAPIProp {};

struct IMailUser : IMAPIProp {};

struct IMsgStore : IMAPIProp {
  // lpEntryID nullptr (or cbEntryID 0) registers for the whole store.
  virtual HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                         ULONG* lpulConnection) = 0;
  virtual HRESULT Unadvise(ULONG ulConnection) = 0;
  virtual HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                                  ULONG ulFlags, ULONG* lpulResult) = 0;
  // An empty entry id opens the root folder.
  virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                            ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
  virtual HRESULT AbortSubmit(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags) = 0;
};

struct IAddrBook : IUnknown {
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                            ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
  virtual HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                                  ULONG ulFlags, ULONG* lpulResult) = 0;
  virtual HRESULT CreateOneOff(LPSTR lpszName, LPSTR lpszAdrType, LPSTR lpszAddress, ULONG ulFlags,
                               ULONG* lpcbEntryID, LPENTRYID* lppEntryID) = 0;
  virtual HRESULT ResolveName(ULONG_PTR ulUIParam, ULONG ulFlags, LPSTR lpszNewEntryTitle, LPADRLIST lpAdrList) = 0;
};

struct IProfSect : IMAPIProp {};

struct IProfAdmin : IUnknown {
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  // Rows: PR_DISPLAY_NAME, PR_DEFAULT_PROFILE, in creation order.
  virtual HRESULT GetProfileTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  // Creates the profile together with a new, empty default message store.
  virtual HRESULT CreateProfile(LPSTR lpszProfileName, LPSTR lpszPassword, ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
  // Removes the profile and its stores; MAPI_E_NOT_FOUND when unknown.
  virtual HRESULT DeleteProfile(LPSTR lpszProfileName, ULONG ulFlags) = 0;
  virtual HRESULT SetDefaultProfile(LPSTR lpszProfileName, ULONG ulFlags) = 0;
};

struct IMAPISession : IUnknown {
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  // Rows: PR_ENTRYID, PR_DISPLAY_NAME, PR_DEFAULT_STORE, PR_RECORD_KEY,
  // PR_RESOURCE_FLAGS, PR_PROVIDER_DISPLAY, PR_MDB_PROVIDER, PR_INSTANCE_KEY.
  virtual HRESULT GetMsgStoresTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT OpenMsgStore(ULONG_PTR ulUIParam, ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                               ULONG ulFlags, LPMDB* lppMDB) = 0;
  virtual HRESULT OpenAddressBook(ULONG_PTR ulUIParam, LPCIID lpInterface, ULONG ulFlags, LPADRBOOK* lppAdrBook) = 0;
  virtual HRESULT OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags, LPPROFSECT* lppProfSect) = 0;
  // Opens folders and messages of the profile's stores, and the contact a
  // wrapped distribution-list member id points to.
  virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                            ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
  virtual HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                                  ULONG ulFlags, ULONG* lpulResult) = 0;
  virtual HRESULT Logoff(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG ulReserved) = 0;
};

// ---------------------------------------------------------------------------
// Session functions. MAPIInitialize and MAPIUninitialize are counted; every
// other function needs at least one MAPIInitialize outstanding.
HRESULT MAPIInitialize(LPVOID lpMapiInit);
void MAPIUninitialize();
// lpszProfileName nullptr (or MAPI_USE_DEFAULT) logs on to the default
// profile. MAPI_LOGON_UI and the password are accepted and ignored: there is
// no window. Unknown profile: MAPI_E_LOGON_FAILED.
HRESULT MAPILogonEx(ULONG_PTR ulUIParam, LPSTR lpszProfileName, LPSTR lpszPassword, ULONG ulFlags,
                    LPMAPISESSION* lppSession);
HRESULT MAPIAdminProfiles(ULONG ulFlags, LPPROFADMIN* lppProfAdmin);

// MAPI buffers: MAPIAllocateMore ties a block to a parent allocated with
// MAPIAllocateBuffer; freeing the parent frees everything tied to it.
SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer);
SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
ULONG MAPIFreeBuffer(LPVOID lpBuffer);
