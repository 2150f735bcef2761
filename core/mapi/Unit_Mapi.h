// The MAPI utility library: free functions over the message-store interfaces
// that the add-in and the profile cleaner use to reach the user's store.
//
// - Nothing here raises on a store failure: results come back as HRESULTs,
//   "exists" flags or null interfaces. Temporary buffers, tables and row sets
//   are freed on every path; what is handed back belongs to the caller.
// - Every text is 8-bit (UTF-8); string properties are PT_STRING8 and
//   PT_MV_STRING8.
// - Named string properties live in PS_PUBLIC_STRINGS. Their names are
//   resolved with MAPI_CREATE on every access, reads included, so a read
//   registers the name in the store's name map.
// - Nothing keeps state, starts a thread or takes a lock; a call works only on
//   the interfaces passed to it. Nothing saves unless stated.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/mapi/iMAPIUtils.h"
#include "core/mapi/ifind.h"
#include "core/mapi/named_props.h"
#include "platform/mapi/mapi.h"

// ---------------------------------------------------------------------------
// Stores and special folders

// How the engine opens a folder or message: with the best access the store
// grants, errors deferred (0x18).
inline constexpr ULONG kOpenBestAccess = MAPI_DEFERRED_ERRORS | MAPI_BEST_ACCESS;

// The message store of the session's store table whose PR_DEFAULT_STORE is
// true, opened with MDB_NO_DIALOG | MAPI_DEFERRED_ERRORS | MAPI_BEST_ACCESS;
// a store that does not open is passed over. Null when there is none.
ComPtr<IMsgStore> open_default_store(IMAPISession* session);

// The message or folder whose PR_ENTRYID bytes are `entry_id`, opened on the
// store with MAPI_DEFERRED_ERRORS | MAPI_BEST_ACCESS (0x18); null when it
// does not open or is an object of another kind (OpenEntry's result, or
// MAPI_E_NOT_FOUND for another kind, in `result`).
ComPtr<IMessage> open_store_message(IMsgStore* store, std::string_view entry_id, HRESULT* result = nullptr);
ComPtr<IMAPIFolder> open_store_folder(IMsgStore* store, std::string_view entry_id, HRESULT* result = nullptr);

// The IPM subtree, opened read-write; null on any failure.
ComPtr<IMAPIFolder> open_ipm_subtree(IMsgStore* store);

// The folder whose entry id the root folder holds in the binary property
// `tag` (PR_IPM_APPOINTMENT_ENTRYID, PR_IPM_CONTACT_ENTRYID,
// PR_IPM_TASK_ENTRYID); null on any failure.
ComPtr<IMAPIFolder> open_default_folder(ULONG tag, IMsgStore* store);

// Deleted Items (MAPI_BEST_ACCESS) and the Outbox (read-write).
HRESULT open_wastebasket(IMsgStore* store, ComPtr<IMAPIFolder>& folder);
HRESULT open_outbox(IMsgStore* store, ComPtr<IMAPIFolder>& folder);

// PR_PROFILE_NAME of the session's global profile section; empty when the
// section does not open or holds no name.
std::string get_profile_name(IMAPISession* session);

// Resets the local free/busy message of a calendar folder: every associated
// message whose subject is "localfreebusy" (in any case) loses its free/busy
// blob 0x686C0102; when that deletion succeeds PR_DISABLE_FULL_FIDELITY is set
// to false and the message saved. A save that fails is logged and the first
// such failure returned (S_OK when every reset message was saved).
HRESULT refresh_local_freebusy(IMAPIFolder* calendar);

// ---------------------------------------------------------------------------
// Folder search, creation and emptying. Names compare case-sensitively, as
// whole texts.

// The first direct child of the IPM subtree named `name`, opened read-write.
// The result is the failure to read the subtree's entry id, open it or open
// its hierarchy table; otherwise S_OK whether or not a folder was found
// (test `folder`).
HRESULT open_top_folder_by_name(IMsgStore* store, const std::string& name, ComPtr<IMAPIFolder>& folder);

// True, with that subfolder in `found`, when a direct subfolder is named
// `name`; false and null otherwise.
bool find_subfolder_by_name(IMAPIFolder* folder, ComPtr<IMAPIFolder>& found, const std::string& name);

// The folder below `folder` (depth first, in table order) whose `objectid`
// equals `objectid`; a later match replaces an earlier one. Null when none.
ComPtr<IMAPIFolder> find_folder_by_objectid(IMAPIFolder* folder, const std::string& objectid);

// Adds to `ids` the `objectid` of every folder below `folder` and of every
// message in it and below it: the server ids the store's synchronised
// objects hold.
void collect_objectids(IMAPIFolder* folder, std::unordered_set<std::string>& ids);

// The first message of the folder's contents whose named string property
// `name` equals `value` exactly; null when none.
ComPtr<IMessage> find_message_by_named_string(IMAPIFolder* folder, const std::string& name,
                                              const std::string& value);

// Creates a synchronised folder below `parent` (comment "CV Folder") and
// writes the non-empty ones of `objectid`, `parentid`, `permissions`, `name`
// (the folder name), `owner` and `type`; then PR_CONTAINER_CLASS when
// `container_class` is non-empty (its result becomes the result), else saves
// the folder; last saves the parent. The result is CreateFolder's otherwise:
// MAPI_E_COLLISION when a sibling has that name, and then nothing is written
// and `folder` is null.
HRESULT create_server_folder(IMAPIFolder* parent, const std::string& name, const std::string& container_class,
                             const std::string& objectid, const std::string& parentid,
                             const std::string& permissions, const std::string& owner, const std::string& type,
                             ComPtr<IMAPIFolder>& folder);

// Deletes every message of the folder's contents (not the associated ones),
// one at a time; results are ignored.
void delete_all_messages(IMAPIFolder* folder);

// PR_CONTENT_COUNT; 0 when it cannot be read.
ULONG get_content_count(IMAPIFolder* folder);

// Opens a folder by its entry id through a store (or a folder) with the given
// flags; null when it does not open or is not a folder.
ComPtr<IMAPIFolder> open_folder_entry(IMsgStore* store, const SBinary& entry_id, ULONG flags);
ComPtr<IMAPIFolder> open_folder_entry(IMAPIFolder* folder, const SBinary& entry_id, ULONG flags);

// The folder's hierarchy table, opened as its PR_CONTAINER_HIERARCHY object
// property; null when it does not open.
ComPtr<IMAPITable> open_hierarchy_table(IMAPIFolder* folder);

// The parent folder of a folder or message, opened through the store with
// the given flags; null when PR_PARENT_ENTRYID cannot be read (then
// `readable` is false) or the parent does not open.
ComPtr<IMAPIFolder> open_parent_folder(IMsgStore* store, IMAPIProp* object, ULONG flags, bool* readable = nullptr);

// Every row of the table with the given columns; empty when the columns
// cannot be set or the rows not read.
RowSetPtr query_all_rows(IMAPITable* table, std::initializer_list<ULONG> columns);

// Column i of a row when it carries the tag; nullptr otherwise.
const SPropValue* row_column(const SRow& row, ULONG i, ULONG tag);

// Restricts an attachment table to the rows whose PR_ATTACH_METHOD is
// `method`; Restrict's result.
HRESULT restrict_attach_method(IMAPITable* table, LONG method);

// ---------------------------------------------------------------------------
// Opening by entry id (the raw PR_ENTRYID bytes, as the queues carry them)

// The folder or message with that entry id, opened through the store with
// `flags`; null when it does not open or is of another type, with the
// failure in `result` (MAPI_E_NOT_FOUND for another type) when given.
ComPtr<IMAPIFolder> open_folder_entry(IMsgStore* store, std::string_view entry_id, ULONG flags,
                                      HRESULT* result = nullptr);
ComPtr<IMessage> open_message_entry(IMsgStore* store, std::string_view entry_id, ULONG flags,
                                    HRESULT* result = nullptr);

// ---------------------------------------------------------------------------
// Single properties

// GetProps of one tag. True only when the call succeeds without warnings (an
// absent property answers MAPI_W_ERRORS_RETURNED). `value` receives whatever
// the store handed back, for the caller to free (MapiBuffer does).
bool get_prop(IMAPIProp* object, ULONG tag, MapiBuffer<SPropValue>& value);

// The PT_STRING8 value of `tag` into `text` when it exists; `text` is left
// unchanged otherwise.
void get_string_prop(IMAPIProp* object, ULONG tag, std::string& text);

// The PT_STRING8 value of `tag`; empty when it does not exist.
std::string get_string_text(IMAPIProp* object, ULONG tag);

// The PT_STRING8 values of several tags, read in one GetProps; nullopt for
// a tag whose value is absent (or not a string, or PR_NULL), every one
// nullopt when the call fails.
std::vector<std::optional<std::string>> get_string_props(IMAPIProp* object, const std::vector<ULONG>& tags);

// SetProps of the one value (its pointers stay the caller's); not saved.
HRESULT set_prop(IMAPIProp* object, ULONG tag, const PV& value);

// DeleteProps of the one tag; not saved.
HRESULT delete_tag(IMAPIProp* object, ULONG tag);

// The entry-id text of the object's PR_ENTRYID; empty when it has none.
std::string get_entryid_hex(IMAPIProp* object);

// The change stamp of a saved item, as the given instance shows it: its
// change key and its folder's entry id, as text. A save of the item (by
// anyone) or a move gives it another stamp. Empty when the store keeps no
// change key.
std::string get_change_stamp(IMAPIProp* item);
// The same for an item the caller knows to be in the folder whose entry-id
// text is folder_hex (the one it just wrote the item into): only the change
// key is read.
std::string get_change_stamp(IMAPIProp* item, std::string_view folder_hex);

// ---------------------------------------------------------------------------
// Named string properties (PS_PUBLIC_STRINGS, MAPI_CREATE on every access)

// The tag of the named string property with the given type; PR_NULL when the
// name cannot be resolved, and then the lookup's failure in `result`.
ULONG get_named_string_tag(IMAPIProp* object, std::string_view name, ULONG type, HRESULT* result = nullptr);

// The PT_STRING8 value; true as for get_prop, false when the name cannot be
// resolved.
bool get_named_string_value(IMAPIProp* object, std::string_view name, MapiBuffer<SPropValue>& value);

// True and the text when the property exists; false and `text` unchanged
// otherwise.
bool get_named_string(IMAPIProp* object, std::string_view name, std::string& text);

// The text of the named string property; empty when it does not exist.
std::string get_named_text(IMAPIProp* object, std::string_view name);

// Writes the PT_STRING8 value; the HRESULT of the name lookup or SetProps.
// Not saved.
HRESULT set_named_string(IMAPIProp* object, std::string_view name, const std::string& text);

// Writes several PT_STRING8 values (name and text) in one SetProps, so that
// a folder is notified once; names that cannot be resolved are left out.
// The HRESULT of SetProps. Not saved.
HRESULT set_named_strings(IMAPIProp* object, const std::vector<std::pair<std::string, std::string>>& values);

// Deletes the property, then SaveChanges(KEEP_OPEN_READWRITE) when the
// deletion succeeded.
HRESULT delete_named_string_prop(IMAPIProp* object, std::string_view name);

// The PT_MV_STRING8 value; true as for get_prop.
bool get_named_mv_string(IMAPIProp* object, std::string_view name, MapiBuffer<SPropValue>& value);

// Writes a PT_MV_STRING8 value with exactly one element, the whole text.
// Not saved.
HRESULT set_named_mv_string(IMAPIProp* object, std::string_view name, const std::string& text);

// The values of `Keywords` joined by mv_string_to_text; empty when absent.
std::string get_keywords(IMAPIProp* object);

// ---------------------------------------------------------------------------
// Numeric named properties (a property-set GUID and a LID, MAPI_CREATE on
// every access). None of them saves.

// Reads the property with the given type; true as for get_prop.
bool get_named_prop_id(IMAPIProp* object, const GUID& set, LONG lid, ULONG type, MapiBuffer<SPropValue>& value);
// SetProps of one value of the given type (its pointers stay the caller's).
HRESULT set_named_prop_id(IMAPIProp* object, const GUID& set, LONG lid, ULONG type, const PV& value);
HRESULT delete_named_prop_id(IMAPIProp* object, const GUID& set, LONG lid);
// A PT_MV_STRING8 value with one element, the whole text.
HRESULT set_named_mv_string_id(IMAPIProp* object, const GUID& set, LONG lid, const std::string& text);
// A PT_MV_LONG value with every element of `values`, always in PSETID_Address.
HRESULT set_named_mv_long_id(IMAPIProp* object, LONG lid, const std::vector<LONG>& values);

// ---------------------------------------------------------------------------
// Text and buffer helpers

// The e-mail syntax check: one "@" splitting a local part (may be empty) from
// a domain of at least 4 characters that holds a "." but not as its first,
// last or second-to-last character; no ".."; only letters A-Z and a-z,
// digits, "-", "." and "_".
bool is_valid_email(std::string_view text);

// Writes `value` at offset `count` of `buffer` and advances `count`:
// "UCHAR" writes the low 16 bits little-endian (2 bytes), "UBYTE" the low
// 8 bits (1 byte), "ULONG" the low 32 bits little-endian (4 bytes); any other
// kind writes nothing. The buffer grows when the value does not fit.
void append_to_buffer(ULONG& count, std::vector<BYTE>& buffer, std::string_view kind, ULONG value);

// ---------------------------------------------------------------------------
// Recipients of appointments and tasks. Address-book work goes through the
// session passed in; the message is never saved here.

// From the recipient table, in table order: `users` gets address and status
// text ("accept", "decline", "none") of every mail user in To that is not the
// organizer; `resources` the address of every other recipient in Bcc that has
// one; `lists` and `bcc_lists` the display names of distribution lists in To
// and in Bcc. The lists are appended to.
void get_recipients(IMessage* message, std::vector<std::string>& users, std::vector<std::string>& lists,
                    std::vector<std::string>& resources, std::vector<std::string>& bcc_lists);

// One recipient as get_recipients sorts it: its role, its text (the address
// of a user or resource, the display name of a list) and, for a user, the
// status text.
struct TRecipientEntry {
  enum class TRole : uint8_t { User, List, Resource, BccList };
  TRole role = TRole::User;
  std::string text;
  std::string status;
};
// The recipients get_recipients sorts, as one list in table order.
std::vector<TRecipientEntry> get_recipients_in_order(IMessage* message);

// The address of the (last) organizer recipient, else PR_SENDER_EMAIL_ADDRESS;
// empty when neither is there.
std::string get_organizer_address(IMessage* message);

// Removes every recipient.
void remove_all_recipients(IMessage* message);

// The session's address book; null when it does not open.
ComPtr<IAddrBook> open_address_book(IMAPISession* session);

// A one-off entry id for an SMTP address with this display name, made by the
// address book (CreateOneOff, MAPI_SEND_NO_RICH_INFO): its bytes in `entry`,
// their count in `cb`. False, and `entry` null, when the book makes no entry.
bool create_smtp_one_off(IAddrBook* book, const std::string& display_name, const std::string& address,
                         MapiBuffer<ENTRYID>& entry, ULONG& cb);

// Adds one SMTP recipient (To, or Bcc) with a one-off entry id made by the
// session's address book; track status 3 for "accept", 4 for "decline"
// (compared case-sensitively), else 0; recipient flags 3 for the organizer,
// else 1. A failing step leaves the message unchanged.
void add_recipient(IMessage* message, IMAPISession* session, const std::string& display_name,
                   const std::string& address, ULONG object_type, const std::string& status, bool organizer,
                   bool bcc);

// ---------------------------------------------------------------------------
// Distribution-list members: PSETID_Address LID 0x8054 (one one-off entry
// per member) and LID 0x8055 (the same one-off, or a wrapped entry pointing
// to a contact's e-mail 1, 2 or 3), both PT_MV_BINARY and parallel.

using NamedProps::kLidDistListMembers;
using NamedProps::kLidDistListOneOffMembers;

// Appends the members to four parallel lists (element i of each describes
// member i): display name, address, slot ("0" for a plain address, "1".."3"
// for a contact's e-mail 1..3) and the `objectid` of the contact ("0" when
// none). Member contacts are opened through `session`. A list without the
// one-off property leaves the lists as they were; a list with it but without
// the members property empties all four. A malformed one-off entry adds to
// none of the lists.
void get_distlist_members(IMAPISession* session, IMessage* message, std::vector<std::string>& names,
                          std::vector<std::string>& addresses, std::vector<std::string>& slots,
                          std::vector<std::string>& object_ids);

// Appends one member to both member properties and saves the message
// (KEEP_OPEN_READWRITE). Without a contact (`contact_entry_id` null) the
// one-off is named `name`, with " (address)" added when `slot` is not "0";
// with a contact it is named `contact_subject` " (address)" and the member
// entry points to the contact's e-mail `slot` ("1", "2" or "3"; any other
// slot stores the plain one-off). S_OK when the member was written and the
// message saved; else the first failure (a failed write or save is logged).
HRESULT add_distlist_member(IMAPISession* session, IMessage* message, const std::string& name,
                            const std::string& address, const SBinary* contact_entry_id, const std::string& slot,
                            const std::string& contact_subject);

// Deletes both member properties; not saved.
void clear_distlist_members(IMessage* message);

// Searches the folder tree below `folder` (depth first, leaving out the
// folder whose entry-id text is `left_out_key` and its subtree) for a message
// whose `tag` (PR_DISPLAY_NAME) is `display_name` and whose e-mail 1, 2 or 3
// display name is its subject followed by " (address)". `contact` is the
// first such message, null when none.
void find_distlist_member_contact(IMAPIFolder* folder, ULONG tag, ComPtr<IMessage>& contact,
                                  const std::string& left_out_key, const std::string& display_name,
                                  const std::string& address);

// ---------------------------------------------------------------------------
// Entry layouts of the members (exposed for the item wrappers and tests).

// The three strings of a one-off entry id (display name, address type,
// address), UTF-16 strings converted to UTF-8. False, and nothing set, when
// the entry is shorter than 25 bytes or a string runs past its end.
struct TOneOffEntry {
  std::string display_name;
  std::string address_type;
  std::string address;
};
bool parse_one_off_entry(const BYTE* bytes, ULONG cb, TOneOffEntry& entry);

// A wrapped member entry id pointing to a contact's e-mail `slot` (1..3):
// 4 zero bytes, the 16 provider bytes, the type byte 0xC3/0xD3/0xE3, then the
// contact's entry id. Empty when the slot has no type byte.
std::vector<BYTE> make_wrapped_member_entry(int slot, const BYTE* contact_entry_id, ULONG cb);
