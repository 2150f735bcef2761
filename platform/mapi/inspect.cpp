/*
 * Prints the default store of a mail profile as indented text, and lists the profiles there are.
 * DescribeProfile logs on, opens the store marked default and hands its root to Folder, which
 * calls itself for subfolders and Message for items; Message calls itself again for embedded
 * messages. Props, TagText and ValueText turn one property into one line, the tag giving both its
 * name and the union member to read. Stream, indent and options travel down as arguments. When a
 * folder or an item does not open, its contents are missing and the dump goes on.
 */
#include "platform/mapi/inspect.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include "platform/common/unicode.h"
#include "platform/mapi/mapi.h"

namespace cvplatform::mapi {

namespace {

// Binary values are cut at 64 bytes unless whole ones are asked for.
std::string Hex(const uint8_t* p, size_t n, bool whole) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // A cut value of 100 bytes gives 128 hex digits followed by "... (100 bytes)", so the reader
  // still learns the full length.
  const size_t shown = whole ? n : std::min<size_t>(n, 64);
  for (size_t i = 0; i < shown; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  if (shown < n) out += "... (" + std::to_string(n) + " bytes)";
  return out;
}

// A null pointer gives an empty pair of quotes. Bytes from 0x80 up pass through unchanged, since
// the encoding of the text is not known here.
std::string Quote(const char* s) {
  std::string out = "\"";
  for (const char* c = s; c && *c; ++c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters below; the unsigned copy prevents that.
    const auto u = static_cast<unsigned char>(*c);
    if (*c == '"' || *c == '\\') {
      out.push_back('\\');
      out.push_back(*c);
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", u);
      out += buf;
    } else {
      out.push_back(*c);
    }
  }
  return out + "\"";
}

std::string Time(const FILETIME& ft) {
  const uint64_t v = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  // FILETIME counts 10,000,000 ticks a second from 1601, and 11644473600 seconds lie between 1601
  // and 1970. A value of 116444736000000000 ticks thus becomes 0, printed as 1970-01-01 00:00:00
  // UTC. Fractions of a second are dropped, and the signed type keeps dates before 1970 negative.
  const int64_t unix_seconds = static_cast<int64_t>(v / 10000000) - 11644473600LL;
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// The type half of the tag decides which union member is valid, so each case must read exactly the
// member that belongs to its type. A type with no case prints its number in decimal: 0x001F gives
// "(type 31)".
std::string ValueText(const SPropValue& v, bool whole) {
  const PV& x = v.Value;
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_I2: return std::to_string(x.i);
    case PT_LONG: return std::to_string(x.l);
    case PT_BOOLEAN: return x.b ? "true" : "false";
    case PT_I8: return std::to_string(x.li);
    case PT_DOUBLE: return std::to_string(x.dbl);
    case PT_SYSTIME: return Time(x.ft);
    case PT_STRING8: return Quote(x.lpszA);
    case PT_BINARY: return Hex(x.bin.lpb, x.bin.cb, whole);
    case PT_CLSID: return x.lpguid ? GuidToString(*x.lpguid) : "?";
    case PT_ERROR: {
      char buf[24];
      std::snprintf(buf, sizeof buf, "error 0x%08X", static_cast<unsigned>(x.err));
      return buf;
    }
    case PT_MV_STRING8: {
      std::string out = "[";
      for (ULONG i = 0; i < x.MVszA.cValues; ++i) out += (i ? ", " : "") + Quote(x.MVszA.lppszA[i]);
      return out + "]";
    }
    case PT_MV_BINARY: {
      std::string out = "[";
      for (ULONG i = 0; i < x.MVbin.cValues; ++i) out += (i ? ", " : "") + Hex(x.MVbin.lpbin[i].lpb, x.MVbin.lpbin[i].cb, whole);
      return out + "]";
    }
    case PT_MV_LONG: {
      std::string out = "[";
      for (ULONG i = 0; i < x.MVl.cValues; ++i) out += (i ? ", " : "") + std::to_string(x.MVl.lpl[i]);
      return out + "]";
    }
    default: return "(type " + std::to_string(PROP_TYPE(v.ulPropTag)) + ")";
  }
}

// Serves both directions, SetName by GUID and PropertySetByName by text, so a set name found in a
// dump can be looked up again. The map is built on the first call.
const std::map<GUID, const char*>& KnownSets() {
  static const std::map<GUID, const char*> known = {
      {PS_PUBLIC_STRINGS, "PS_PUBLIC_STRINGS"}, {PS_MAPI, "PS_MAPI"},
      {PSETID_Appointment, "PSETID_Appointment"}, {PSETID_Task, "PSETID_Task"},
      {PSETID_Address, "PSETID_Address"}, {PSETID_Common, "PSETID_Common"},
      {PSETID_Log, "PSETID_Log"}, {PSETID_Note, "PSETID_Note"}};
  return known;
}

std::string SetName(const GUID& g) {
  auto it = KnownSets().find(g);
  return it != KnownSets().end() ? it->second : GuidToString(g);
}

// The object itself is asked for the name, because the id given to a named property can differ
// from store to store. A name that cannot be found leaves just the hex tag.
std::string TagText(IMAPIProp* obj, ULONG tag) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", tag);
  if (PROP_ID(tag) >= MIN_NAMED_PROP_ID) {
    // The sized struct has the same layout as SPropTagArray with one entry, which lets the cast
    // below pass it without an allocation.
    SizedSPropTagArray(1, one) = {1, {tag}};
    LPSPropTagArray tags = reinterpret_cast<LPSPropTagArray>(&one);
    ULONG count = 0;
    LPMAPINAMEID* names = nullptr;
    std::string text;
    if (SUCCEEDED(obj->GetNamesFromIDs(&tags, nullptr, 0, &count, &names)) && count == 1 && names[0]) {
      const MAPINAMEID& n = *names[0];
      char lid[16];
      std::snprintf(lid, sizeof lid, "0x%04X", static_cast<unsigned>(n.Kind.lID));
      // The name is copied into a string here because the buffer that holds it is freed right
      // after. A numeric name reads like "PSETID_Appointment:0x8205 (0x8001001E)".
      text = SetName(*n.lpguid) + ":" + (n.ulKind == MNID_STRING ? cvplatform::WideToUtf8(n.Kind.lpwstrName) : lid);
    }
    MAPIFreeBuffer(names);
    if (!text.empty()) return text + " (" + hex + ")";
    return hex;
  }
  const char* name = PropTagName(tag);
  return name ? std::string(name) + " (" + hex + ")" : std::string(hex);
}

void Props(IMAPIProp* obj, std::ostream& out, const std::string& indent, const InspectOptions& o) {
  ULONG n = 0;
  MapiBuffer<SPropValue> props;
  // No tag list asks for every property, and flags of 0 ask for 8-bit strings, the kind ValueText
  // quotes. A warning that some values could not be read is not a failure, so the loop still runs
  // and skips those entries by their PT_ERROR type.
  if (FAILED(obj->GetProps(nullptr, 0, &n, props.put()))) return;
  for (ULONG i = 0; i < n; ++i) {
    if (PROP_TYPE(props[i].ulPropTag) == PT_ERROR) continue;
    out << indent << TagText(obj, props[i].ulPropTag) << " = " << ValueText(props[i], o.whole_binary) << "\n";
  }
}

template <class T>
ComPtr<T> Open(IMsgStore* store, const SBinary& eid) {
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  // The null interface id asks for the default interface of the entry. The caller must therefore
  // name the T that fits the entry id, as the cast below is unchecked.
  if (FAILED(store->OpenEntry(eid.cb, reinterpret_cast<LPENTRYID>(eid.lpb), nullptr, 0, &type, unk.put()))) return {};
  // detach hands over the reference that OpenEntry returned, so the count stays balanced.
  return ComPtr<T>(static_cast<T*>(unk.detach()));
}

// Callers index lpProps by the order of cols, so a change to a column list must be matched where
// its rows are read. A value a row lacks keeps its place and has type PT_ERROR.
RowSetPtr Rows(IMAPITable* table, std::initializer_list<ULONG> cols) {
  std::vector<ULONG> c(cols);
  MapiBuffer<SPropTagArray> tags;
  RowSetPtr rows;
  if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(c.size())), reinterpret_cast<void**>(tags.put())))
    return rows;
  tags->cValues = static_cast<ULONG>(c.size());
  std::copy(c.begin(), c.end(), tags->aulPropTag);
  HrQueryAllRows(table, tags.get(), nullptr, nullptr, 0, rows.put());
  return rows;
}

void Message(IMessage* msg, std::ostream& out, const std::string& indent, const InspectOptions& o) {
  if (o.properties) Props(msg, out, indent + "  ", o);
  ComPtr<IMAPITable> table;
  if (SUCCEEDED(msg->GetRecipientTable(0, table.put()))) {
    auto rows = Rows(table.get(), {PR_ROWID, PR_DISPLAY_NAME, PR_EMAIL_ADDRESS, PR_ADDRTYPE, PR_RECIPIENT_TYPE,
                                   PR_RECIPIENT_FLAGS, PR_RECIPIENT_TRACKSTATUS, PR_OBJECT_TYPE, PR_ENTRYID});
    for (ULONG i = 0; i < rows.size(); ++i) {
      out << indent << "  Recipient " << rows[i].lpProps[0].Value.l << "\n";
      if (!o.properties) continue;
      // Starts at 1 because column 0, the row id, is already in the heading.
      for (ULONG c = 1; c < rows[i].cValues; ++c)
        if (PROP_TYPE(rows[i].lpProps[c].ulPropTag) != PT_ERROR)
          out << indent << "    " << TagText(msg, rows[i].lpProps[c].ulPropTag) << " = "
              << ValueText(rows[i].lpProps[c], o.whole_binary) << "\n";
    }
  }
  if (SUCCEEDED(msg->GetAttachmentTable(0, table.put()))) {
    auto rows = Rows(table.get(), {PR_ATTACH_NUM});
    for (ULONG i = 0; i < rows.size(); ++i) {
      const ULONG num = static_cast<ULONG>(rows[i].lpProps[0].Value.l);
      out << indent << "  Attachment " << num << "\n";
      ComPtr<IAttach> att;
      // Without properties the attachment is not opened, so embedded messages are listed only when
      // properties are asked for.
      if (!o.properties || FAILED(msg->OpenAttach(num, nullptr, 0, att.put()))) continue;
      Props(att.get(), out, indent + "    ", o);
      ComPtr<IUnknown> unk;
      // Opening the data as a message succeeds for an embedded message; for other attachments it
      // fails, and that is how the two are told apart.
      if (SUCCEEDED(att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, unk.put()))) {
        ComPtr<IMessage> inner(static_cast<IMessage*>(unk.detach()));
        out << indent << "    Embedded message\n";
        Message(inner.get(), out, indent + "    ", o);
      }
    }
  }
}

void Folder(IMsgStore* store, IMAPIFolder* folder, std::ostream& out, const std::string& indent,
            const InspectOptions& o, int depth) {
  MapiBuffer<SPropValue> name;
  HrGetOneProp(folder, PR_DISPLAY_NAME, name.put());
  out << indent << "Folder " << Quote(name ? name->Value.lpszA : "") << "\n";
  if (o.properties) Props(folder, out, indent + "  ", o);
  if (o.items) {
    // The flag value is both the argument for GetContentsTable and the mark of the pass: 0 lists
    // the normal items, MAPI_ASSOCIATED the hidden ones.
    for (ULONG flags : {0u, static_cast<ULONG>(MAPI_ASSOCIATED)}) {
      if (flags && !o.associated) continue;
      ComPtr<IMAPITable> contents;
      if (FAILED(folder->GetContentsTable(flags, contents.put()))) continue;
      auto rows = Rows(contents.get(), {PR_ENTRYID, PR_MESSAGE_CLASS, PR_SUBJECT});
      for (ULONG i = 0; i < rows.size(); ++i) {
        const SRow& r = rows[i];
        // Class and subject may be absent. The union then holds an error code instead of a
        // pointer, so the type is tested before the string is read.
        out << indent << "  " << (flags ? "Associated message " : "Message ")
            << (PROP_TYPE(r.lpProps[1].ulPropTag) == PT_STRING8 ? r.lpProps[1].Value.lpszA : "") << " "
            << Quote(PROP_TYPE(r.lpProps[2].ulPropTag) == PT_STRING8 ? r.lpProps[2].Value.lpszA : "") << "\n";
        if (auto msg = Open<IMessage>(store, r.lpProps[0].Value.bin)) Message(msg.get(), out, indent + "  ", o);
      }
    }
  }
  // Bounds the recursion. The root has depth 0, so a folder at depth 65 is still printed with its
  // items, but its subfolders are not.
  if (depth > 64) return;
  ComPtr<IMAPITable> children;
  if (FAILED(folder->GetHierarchyTable(0, children.put()))) return;
  auto rows = Rows(children.get(), {PR_ENTRYID});
  for (ULONG i = 0; i < rows.size(); ++i)
    if (auto child = Open<IMAPIFolder>(store, rows[i].lpProps[0].Value.bin))
      Folder(store, child.get(), out, indent + "  ", o, depth + 1);
}

}  // namespace

std::optional<GUID> PropertySetByName(std::string_view name) {
  // The match is exact, including case.
  for (const auto& [guid, text] : KnownSets())
    if (name == text) return guid;
  return std::nullopt;
}

bool ListProfiles(std::ostream& out) {
  ComPtr<IProfAdmin> admin;
  ComPtr<IMAPITable> table;
  // The second call runs only if the first succeeded, as it needs the admin object. An empty
  // profile table still counts as success.
  if (FAILED(MAPIAdminProfiles(0, admin.put())) || FAILED(admin->GetProfileTable(0, table.put()))) {
    out << "The profiles cannot be read.\n";
    return false;
  }
  auto rows = Rows(table.get(), {PR_DISPLAY_NAME, PR_DEFAULT_PROFILE});
  for (ULONG i = 0; i < rows.size(); ++i)
    out << Quote(rows[i].lpProps[0].Value.lpszA) << (rows[i].lpProps[1].Value.b ? " (default)" : "") << "\n";
  return true;
}

bool DescribeProfile(const std::string& profile, std::ostream& out, const InspectOptions& options) {
  ComPtr<IMAPISession> session;
  // An empty name becomes a null pointer together with MAPI_USE_DEFAULT. MAPI_NEW_SESSION keeps
  // this logon apart from a session that is already open.
  HRESULT hr = MAPILogonEx(0, profile.empty() ? nullptr : const_cast<char*>(profile.c_str()), nullptr,
                           MAPI_NO_MAIL | MAPI_EXTENDED | MAPI_NEW_SESSION | (profile.empty() ? MAPI_USE_DEFAULT : 0),
                           session.put());
  if (FAILED(hr)) {
    out << "Profile " << Quote(profile.c_str()) << " does not open.\n";
    return false;
  }
  ComPtr<IProfSect> sect;
  MapiBuffer<SPropValue> name;
  // The profile's own section knows its name, which matters when the default was asked for and the
  // argument is empty. If it cannot be read, the argument is printed.
  if (SUCCEEDED(session->OpenProfileSection(const_cast<MAPIUID*>(&pbGlobalProfileSectionGuid), nullptr, 0,
                                            sect.put())))
    HrGetOneProp(sect.get(), PR_PROFILE_NAME, name.put());
  out << "Profile " << Quote(name ? name->Value.lpszA : profile.c_str()) << "\n";
  ComPtr<IMAPITable> stores;
  session->GetMsgStoresTable(0, stores.put());
  auto rows = Rows(stores.get(), {PR_ENTRYID, PR_DISPLAY_NAME, PR_DEFAULT_STORE});
  bool any = false;
  for (ULONG i = 0; i < rows.size(); ++i) {
    if (!rows[i].lpProps[2].Value.b) continue;
    ComPtr<IMsgStore> store;
    const SBinary& eid = rows[i].lpProps[0].Value.bin;
    if (FAILED(session->OpenMsgStore(0, eid.cb, reinterpret_cast<LPENTRYID>(eid.lpb), nullptr, 0, store.put())))
      continue;
    any = true;
    out << "Store " << Quote(rows[i].lpProps[1].Value.lpszA) << " (default)\n";
    if (options.properties) Props(store.get(), out, "  ", options);
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    // An entry id of length zero stands for the root folder of the store.
    if (SUCCEEDED(store->OpenEntry(0, nullptr, nullptr, 0, &type, unk.put()))) {
      ComPtr<IMAPIFolder> root(static_cast<IMAPIFolder*>(unk.detach()));
      Folder(store.get(), root.get(), out, "  ", options, 0);
    }
  }
  if (!any) out << "The profile has no default store that opens.\n";
  // The store and root pointers belong to the loop body, so they are already released when the
  // session ends.
  session->Logoff(0, 0, 0);
  return any;
}

}  // namespace cvplatform::mapi
