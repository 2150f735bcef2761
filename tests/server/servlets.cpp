/*
 * Answers the groupware requests of a test client out of a ServerState: WebDAV-style PROPFIND and
 * PROPPATCH on folders, appointments, tasks and contacts, plus the directory, attachments and two
 * XML-RPC calls. The Servlets constructor binds each method and path to a handler in Impl, which
 * parses the request, takes the state's lock, checks rights and builds the XML with the append
 * helpers at the top. A change goes ReadSet, then FolderSet or ObjectSet, and comes back as a
 * Refusal or an id; a listing reports its newest stamp with Handed while it still holds the lock.
 * Item listings are snapshotted into an ItemAnswer and written after the lock is released. Test
 * knobs (refusals, actions, re-upload mode) sit behind a mutex of their own.
 */
#include "server/servlets.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/TxmlParserMS.h"
#include "server/request_xml.h"

namespace cvtest {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// --- answer text -------------------------------------------------------------

void Element(std::string& out, std::string_view name, std::string_view value) {
  // An empty value gives a self-closing element, so an empty title becomes <cv:title/>. Only the
  // value passes through AppendXmlText; the name goes out as it is and must already be a legal
  // element name.
  out += "<cv:";
  out += name;
  if (value.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  AppendXmlText(out, value);
  out += "</cv:";
  out += name;
  out += '>';
}

// Appends a D:response with href, the D:prop that write_props(out) appends,
// status and description.
template <class WriteProps>
void AppendResponse(std::string& out, std::string_view href, const WriteProps& write_props,
                    std::string_view status = "200", std::string_view description = "OK") {
  out += "<D:response><D:href>";
  AppendXmlText(out, href);
  out += "</D:href><D:propstat><D:prop>";
  // The length after the opening tag is kept so that a callback that appended nothing can be told
  // apart. The text then still ends in the '>' of <D:prop>, which is what the patch below relies
  // on. A refusal, which has no properties, takes this way.
  const size_t props = out.size();
  write_props(out);
  if (out.size() == props) {
    out.back() = '/';  // "<D:prop>" becomes "<D:prop/>"
    out += '>';
  } else {
    out += "</D:prop>";
  }
  out += "<D:status>";
  AppendXmlText(out, status);
  out += "</D:status><D:responsedescription>";
  AppendXmlText(out, description);
  out += "</D:responsedescription></D:propstat></D:response>";
}

// Takes props as finished markup and inserts it without escaping, so any text in it must have been
// escaped by whoever built it; href, status and description are passed through AppendXmlText.
std::string Response(std::string_view href, std::string_view props, std::string_view status = "200",
                     std::string_view description = "OK") {
  std::string r;
  AppendResponse(r, href, [&](std::string& out) { out += props; }, status, description);
  return r;
}

std::string Num(int64_t v) { return std::to_string(v); }

// The order in which an answer lists an object's plain fields; fields not
// named here follow in name order.
const std::vector<std::string>& FieldOrder(ObjectKind kind) {
  // The lists are function-local statics, built once and never changed, so the reference returned
  // stays valid for the life of the program and can be used from several threads.
  static const std::vector<std::string> appointment = {
      "days", "recurrence_type", "interval", "month", "day_in_month", "until", "title", "start_date", "end_date",
      "full_time", "location", "note", "categories", "alarm", "shown_as"};
  static const std::vector<std::string> task = {
      "title", "start_date", "end_date", "priority", "status", "percent_complete", "alarm", "note", "categories",
      "billing_information", "trip_meter", "companies"};
  static const std::vector<std::string> contact = {
      "displayname", "last_name", "first_name", "second_name", "suffix", "title", "nickname", "company", "position",
      "department", "profession", "room_number", "managers_name", "assistants_name", "spouse_name", "email1",
      "email2", "email3", "instant_messenger", "url", "phone_business", "phone_business2", "fax_business",
      "phone_company", "phone_home", "phone_home2", "fax_home", "mobile1", "phone_car", "phone_other", "fax_other",
      "pager", "primary", "callback", "isdn", "radio", "telex", "tty_tdd", "phone_assistant", "birthday",
      "anniversary", "defaultaddress", "street", "postal_code", "city", "state", "country", "business_street",
      "business_postal_code", "business_city", "business_state", "business_country", "second_street",
      "second_postal_code", "second_city", "second_state", "second_country", "note", "categories"};
  static const std::vector<std::string> list = {"displayname", "last_name", "categories"};
  switch (kind) {
    case ObjectKind::Appointment:
      return appointment;
    case ObjectKind::Task:
      return task;
    case ObjectKind::Contact:
      return contact;
    case ObjectKind::DistributionList:
      return list;
  }
  return list;
}

// The counterpart of ReadPermissions, with the same attribute names. The kind becomes the element
// name: {"user", "anna", 2, 4, 0, 0} is written as a cv:user element with folderpermission 2 and
// objectreadpermission 4 around the text anna. The kind is not escaped, the entity is.
std::string PermissionsXml(const std::vector<Permission>& permissions) {
  if (permissions.empty()) return "<cv:permissions/>";
  std::string s = "<cv:permissions>";
  for (const auto& p : permissions) {
    s += "<cv:" + p.kind + " cv:folderpermission=\"" + Num(p.folder) + "\" cv:objectreadpermission=\"" +
         Num(p.read) + "\" cv:objectwritepermission=\"" + Num(p.write) + "\" cv:objectdeletepermission=\"" +
         Num(p.del) + "\">" + XmlText(p.entity) + "</cv:" + p.kind + ">";
  }
  return s + "</cv:permissions>";
}

// What an object's answer tells of its attachments.
struct AttachmentLine {
  int64_t id = 0;
  Stamp last_modified = 0;
  std::string name;
};

// The attachments of every object, by target, each list by id (the data
// stays where it is). The caller holds the state's lock.
using AttachmentLines = std::map<int64_t, std::vector<AttachmentLine>>;
AttachmentLines AttachmentLinesOf(const ServerState& state) {
  // One pass over all attachments serves a whole listing, instead of a search per object. The
  // source map is keyed by attachment id, which gives each list its order. An object without
  // attachments gets no entry at all, and AppendObjectProps leaves its attachments element out for
  // that reason.
  AttachmentLines lines;
  for (const auto& [id, a] : state.data().attachments) lines[a.target].push_back({a.id, a.last_modified, a.name});
  return lines;
}

// Appends an object's D:prop contents; attachments: AttachmentLinesOf.
void AppendObjectProps(std::string& p, const ServerObject& o, bool is_new, const AttachmentLines& attachments) {
  Element(p, "object_status", is_new ? "NEW" : "MODIFIED");
  Element(p, "object_id", Num(o.id));
  Element(p, "folder_id", Num(o.folder));
  Element(p, "last_modified", Num(o.last_modified));
  Element(p, "creation_date", Num(o.created));
  Element(p, "created_by", o.created_by);
  if (o.kind == ObjectKind::Appointment) {
    Element(p, "recurrence_id", Num(o.recurrence_id));
    Element(p, "recurrence_position", Num(o.recurrence_position));
    // Only an occurrence has a date in the series, so position 0 (a master or a single
    // appointment) sends no date position. ObjectSet treats the presence of that element, together
    // with a series id, as addressing an occurrence.
    if (o.recurrence_position != 0) Element(p, "recurrence_date_position", Num(o.recurrence_date_position));
  }
  if (o.kind == ObjectKind::Contact) Element(p, "distributionlist_flag", "false");
  if (o.kind == ObjectKind::DistributionList) Element(p, "distributionlist_flag", "true");
  const auto& order = FieldOrder(o.kind);
  auto write_field = [&](const std::string& name, const std::string& value) {
    // A pattern element is there only with a value: its presence alone means something.
    if (IsPatternField(name) && value.empty()) return;
    Element(p, name, value);
  };
  // Counts the fields that the fixed order covers, including pattern fields that write_field drops
  // for being empty. When the count reaches the number of stored fields nothing is left over and
  // the slower second pass is skipped. With five fields of which four are in the order, the second
  // pass runs and writes the fifth.
  size_t in_order = 0;
  for (const auto& name : order)
    if (auto it = o.fields.find(name); it != o.fields.end()) {
      write_field(name, it->second);
      ++in_order;
    }
  if (in_order < o.fields.size())
    for (const auto& [name, value] : o.fields)
      if (std::find(order.begin(), order.end(), name) == order.end()) write_field(name, value);
  // A master is the object whose series id is its own id; singles carry 0 and occurrences the
  // master's id, so neither sends this list. The stamps are joined by commas without spaces, the
  // form that ApplyFields splits again.
  if (o.kind == ObjectKind::Appointment && o.recurrence_id == o.id && !o.delete_exceptions.empty()) {
    std::string dates;
    for (Stamp d : o.delete_exceptions) dates += (dates.empty() ? "" : ",") + Num(d);
    Element(p, "deleteexceptions", dates);
  }
  // Keeps two cases apart: no element at all when participants were never set, and an empty
  // element when they were set to an empty list. A client can thus tell "unknown" from "nobody".
  if (o.has_participants) {
    if (o.participants.empty()) {
      p += "<cv:participants/>";
    } else {
      p += "<cv:participants>";
      for (const auto& part : o.participants) {
        p += "<cv:" + part.tag;
        // Only users carry a confirmation, and for them the attribute is written even when it is
        // empty. Groups and resources get the bare element.
        if (part.tag == "user") p += " cv:confirm=\"" + XmlText(part.confirm) + "\"";
        p += ">" + XmlText(part.text) + "</cv:" + part.tag + ">";
      }
      p += "</cv:participants>";
    }
  }
  if (o.kind == ObjectKind::DistributionList) {
    if (o.members.empty()) {
      p += "<cv:distributionlist/>";
    } else {
      p += "<cv:distributionlist>";
      for (const auto& m : o.members)
        p += "<cv:email cv:id=\"" + XmlText(m.id) + "\" cv:displayname=\"" + XmlText(m.displayname) +
             "\" cv:emailfield=\"" + XmlText(m.emailfield) + "\">" + XmlText(m.address) + "</cv:email>";
      p += "</cv:distributionlist>";
    }
  }
  if (auto held = attachments.find(o.id); held != attachments.end()) {
    p += "<cv:attachments>";
    for (const auto& a : held->second)
      p += "<cv:attachment cv:id=\"" + Num(a.id) + "\" cv:lastmodified=\"" + Num(a.last_modified) + "\">" +
           XmlText(a.name) + "</cv:attachment>";
    p += "</cv:attachments>";
  }
}

void AppendObjectResponse(std::string& out, const ServerObject& o, bool is_new, const AttachmentLines& attachments) {
  AppendResponse(out, Num(o.id), [&](std::string& p) { AppendObjectProps(p, o, is_new, attachments); });
}

// Here object_id is the folder itself and folder_id its parent. Parent and type are taken from f
// as it is passed in, so the caller decides whose view is sent: FoldersPropfind passes the result
// of FoldersAs, in which another user's folder can appear as shared.
std::string FolderProps(const ServerFolder& f, bool is_new) {
  std::string p;
  Element(p, "object_status", is_new ? "NEW" : "MODIFIED");
  Element(p, "object_id", Num(f.id));
  Element(p, "last_modified", Num(f.last_modified));
  Element(p, "owner", f.owner);
  Element(p, "defaultfolder", f.default_folder ? "true" : "false");
  Element(p, "title", f.title);
  Element(p, "folder_id", Num(f.parent));
  Element(p, "module", f.module);
  Element(p, "type", f.type);
  p += PermissionsXml(f.permissions);
  return p;
}

void AppendDeletedProps(std::string& p, int64_t id, Stamp when) {
  Element(p, "object_status", "DELETE");
  Element(p, "object_id", Num(id));
  Element(p, "last_modified", Num(when));
}

std::string DeletedProps(int64_t id, Stamp when) {
  std::string p;
  AppendDeletedProps(p, id, when);
  return p;
}

// --- request reading ----------------------------------------------------------

std::optional<int64_t> ToInt(const std::string& text) {
  // The whole text must be one decimal number that fits in 64 bits. "-5" gives -5, while an empty
  // text, "12 ", "+12", "1.5" and an overflowing number all give nullopt. Callers can therefore
  // treat nullopt as bad input and 0 as a real value.
  int64_t v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto [ptr, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || ptr != e || text.empty()) return std::nullopt;
  return v;
}

struct PropfindQuery {
  // The defaults describe a request that names no mode and no last sync: everything, changed and
  // deleted, since the beginning.
  Stamp since = 0;
  bool modified = true;
  bool deleted = true;
  std::optional<int64_t> folder;
  std::optional<int64_t> object;
};

// Reads a PROPFIND body; nullopt when it is not one or holds a bad number.
std::optional<PropfindQuery> ReadPropfind(const std::string& body) {
  PropfindQuery q;
  auto root = ParseRequest(body);
  if (!root || LocalName(*root) != "propfind") return std::nullopt;
  const TxmlNode* prop = FindLocal(*root, "prop");
  if (!prop) return std::nullopt;
  // The modes are collected apart from the defaults in q, because the first objectmode seen turns
  // the meaning from "both" to "only those named". With just DELETED the query ends up with
  // modified false and deleted true; with a single mode of another name both are false and the
  // listing is empty.
  bool any_mode = false, modified = false, deleted = false;
  for (const auto& c : prop->Children) {
    std::string name = LocalName(*c);
    if (name == "objectmode") {
      any_mode = true;
      if (c->Text == "NEW_AND_MODIFIED") modified = true;
      if (c->Text == "DELETED") deleted = true;
    } else if (name == "lastsync") {
      auto v = ToInt(c->Text);
      if (!v) return std::nullopt;
      q.since = *v;
    } else if (name == "folder_id") {
      // A folder or object id that is present but not a number makes the whole body bad, rather
      // than being taken as absent. Otherwise a mistyped folder_id could turn a folder listing
      // into a lookup of one object.
      q.folder = ToInt(c->Text);
      if (!q.folder) return std::nullopt;
    } else if (name == "object_id") {
      q.object = ToInt(c->Text);
      if (!q.object) return std::nullopt;
    }
  }
  if (any_mode) {
    q.modified = modified;
    q.deleted = deleted;
  }
  return q;
}

HttpResponse Status(int status, const std::string& text) { return HttpResponse::Text(status, text); }

ObjectKind KindOfServlet(const std::string& servlet) {
  if (servlet == kCalendarServlet) return ObjectKind::Appointment;
  if (servlet == kTasksServlet) return ObjectKind::Task;
  // The fallback covers the contacts servlet, which also serves distribution lists. ObjectSet
  // turns the kind into DistributionList for a new object when the set brings members.
  return ObjectKind::Contact;
}

std::string ModuleOfServlet(const std::string& servlet) {
  if (servlet == kCalendarServlet) return "calendar";
  if (servlet == kTasksServlet) return "task";
  return "contact";
}

bool SameKindFamily(ObjectKind a, ObjectKind b) {
  // Contacts and distribution lists share one servlet, so an id of either kind is accepted there.
  // For appointments and tasks the kinds must be equal, which makes a task's id unknown to the
  // calendar servlet.
  auto contactish = [](ObjectKind k) { return k == ObjectKind::Contact || k == ObjectKind::DistributionList; };
  return a == b || (contactish(a) && contactish(b));
}

// One D:set of a PROPPATCH: its plain fields and the structured ones.
struct SetData {
  std::map<std::string, std::string> fields;  // plain elements, by local name
  // These three point into the parsed request tree and own nothing, so a SetData must not outlive
  // the root it was read from. Null means that the element was absent, which leaves the stored
  // value alone; an element without children replaces it with an empty list.
  const TxmlNode* participants = nullptr;
  const TxmlNode* members = nullptr;
  const TxmlNode* permissions = nullptr;
  bool Has(const std::string& n) const { return fields.count(n) > 0; }
  // An absent element and an empty one both give an empty string here. Where the difference
  // matters, as for a title that is sent empty, ask Has first.
  std::string Get(const std::string& n) const {
    auto it = fields.find(n);
    return it == fields.end() ? std::string() : it->second;
  }
};

// The set's cv:object_id; nullopt when absent or not a number.
std::optional<int64_t> ReadObjectId(const SetData& s);

SetData ReadSet(const TxmlNode& set) {
  SetData s;
  const TxmlNode* prop = FindLocal(set, "prop");
  if (!prop) return s;
  for (const auto& c : prop->Children) {
    std::string name = LocalName(*c);
    if (name == "participants") {
      s.participants = c.get();
    } else if (name == "distributionlist") {
      s.members = c.get();
    } else if (name == "permissions") {
      s.permissions = c.get();
    } else if (!s.fields.count(name)) {
      // The first of several equal plain elements wins: two titles "A" and "B" give "A". For the
      // three structured elements above the last one wins.
      s.fields[name] = c->Text;
    }
  }
  return s;
}

std::optional<int64_t> ReadObjectId(const SetData& s) {
  if (!s.Has("object_id")) return std::nullopt;
  return ToInt(s.Get("object_id"));
}

std::vector<Permission> ReadPermissions(const TxmlNode& node) {
  std::vector<Permission> out;
  for (const auto& c : node.Children) {
    Permission p;
    p.kind = LocalName(*c);
    p.entity = c->Text;
    // A right that is missing or not a number counts as 0, so a damaged entry grants nothing
    // instead of failing the set. The element name is kept as the kind without a check.
    p.folder = static_cast<int>(ToInt(AttributeLocal(*c, "folderpermission")).value_or(0));
    p.read = static_cast<int>(ToInt(AttributeLocal(*c, "objectreadpermission")).value_or(0));
    p.write = static_cast<int>(ToInt(AttributeLocal(*c, "objectwritepermission")).value_or(0));
    p.del = static_cast<int>(ToInt(AttributeLocal(*c, "objectdeletepermission")).value_or(0));
    out.push_back(std::move(p));
  }
  return out;
}

// Elements of a set that are not fields of the object.
bool IsControlElement(const std::string& name) {
  // ApplyFields skips these names, which keeps ids, stamps and commands from being stored as
  // fields and sent back twice. A last_modified or created_by sent by a client thus has no effect
  // on the object. A new element that steers a request rather than describing the object belongs
  // in this list.
  return name == "folder_id" || name == "object_id" || name == "client_id" || name == "method" ||
         name == "notify_participants" || name == "recurrence_id" || name == "recurrence_position" ||
         name == "recurrence_date_position" || name == "deleteexceptions" || name == "last_modified" ||
         name == "created_by" || name == "object_status" || name == "distributionlist_flag" ||
         name == "attachments" || name == "creation_date" || name == "module" || name == "type";
}

// Why one set was turned down. It fills the status and description of that set's own response,
// while the HTTP answer stays 207. Functions that return an optional Refusal return nullopt when
// the change was made.
struct Refusal {
  std::string status;
  std::string description;
};

bool CanWrite(const Rights& r, const ServerObject& o, const std::string& user) {
  // The rights are thresholds: with write 2 a user changes only objects he created himself, with 4
  // or more those of others too. CanDelete and CanRead follow the same pattern with their own
  // right, so a user may be able to read an object he cannot change.
  return r.write >= kRightAll || (r.write >= kRightOwn && o.created_by == user);
}

bool CanDelete(const Rights& r, const ServerObject& o, const std::string& user) {
  return r.del >= kRightAll || (r.del >= kRightOwn && o.created_by == user);
}

bool CanRead(const Rights& r, const ServerObject& o, const std::string& user) {
  return r.read >= kRightAll || (r.read >= kRightOwn && o.created_by == user);
}

// Empty passes because sending a date element without text is how a set clears that date. Validate
// asks for appointment dates to be non-empty separately.
bool IsDate(const std::string& v) { return v.empty() || ToInt(v).has_value(); }

}  // namespace

std::string FolderResponseXml(const ServerFolder& folder) { return Response(Num(folder.id), FolderProps(folder, false)); }

std::string ObjectResponseXml(const ServerState& state, const ServerObject& object) {
  // AttachmentLinesOf reads the state's maps directly and needs this lock. The mutex is recursive,
  // so a caller that already holds it can call this too.
  std::lock_guard l(state.Mutex());
  std::string out;
  AppendObjectResponse(out, object, false, AttachmentLinesOf(state));
  return out;
}

namespace {

// What an item answer lists, taken under the state's lock when the request
// is carried out and written while the answer is sent: the objects are the
// state's own (a change replaces an object and never alters it), so later
// changes do not reach the answer.
struct ItemAnswer {
  std::vector<ObjectRef> objects;
  // Repeated from the query, because Write needs it to tell new objects from modified ones after
  // the request itself has been dealt with.
  Stamp since = 0;
  AttachmentLines attachments;
  std::vector<Tombstone> deletions;
  // Positions of the next object and deletion to write. They carry the progress from one call of
  // Write to the next, so an ItemAnswer can be written out only once.
  size_t next_object = 0, next_deletion = 0;

  // Appends the next responses, about a piece's worth; false once all are written.
  bool Write(std::string& out) {
    // Measured from the present length, since out may already hold text. The size is checked
    // before each response and a response is never split, so a piece can run over the limit by up
    // to one response.
    const size_t end = out.size() + kBodyPiece;
    for (; next_object < objects.size() && out.size() < end; ++next_object) {
      const ServerObject& o = *objects[next_object];
      // NEW needs both a previous sync and a creation at or after it. With since 5000, an object
      // created at 5000 is NEW and one created at 4000 and changed at 6000 is MODIFIED. With since
      // 0, a first sync, each object is sent as MODIFIED.
      AppendObjectResponse(out, o, o.created >= since && since > 0, attachments);
    }
    // Deletions begin once the last object is out, in the same piece if there is room left. Each
    // tombstone becomes a response with only a status, an id and the time of deletion.
    for (; next_object == objects.size() && next_deletion < deletions.size() && out.size() < end;
         ++next_deletion) {
      const Tombstone& t = deletions[next_deletion];
      AppendResponse(out, Num(t.id), [&](std::string& p) { AppendDeletedProps(p, t.id, t.deleted); });
    }
    return next_object < objects.size() || next_deletion < deletions.size();
  }
};

}  // namespace

// --- the servlets ------------------------------------------------------------------

struct Servlets::Impl {
  // Held by reference: the state must outlive this object and any request still running on it.
  ServerState& state;
  // Guards the refusals, the re-upload flag and the actions, not the state. Handlers take it while
  // they hold the state's lock, so code that holds it must not go on to lock the state, or two
  // threads could block each other. The methods below hold it only to read or remove an entry.
  std::mutex knob_mu;
  std::vector<SetRefusal> refusals;
  bool reupload_keeps_id = true;
  std::vector<std::pair<std::string, std::function<void()>>> request_actions;

  explicit Impl(ServerState& s) : state(s) {}

  bool ReuploadKeepsId() {
    std::lock_guard l(knob_mu);
    return reupload_keeps_id;
  }

  // Takes one refusal for a set on path, when one is pending.
  std::optional<Refusal> TakeRefusal(const std::string& path) {
    std::lock_guard l(knob_mu);
    // The oldest matching entry is used first, and an entry with an empty path matches any
    // servlet. With a count of 2 it refuses two sets and is removed on the second; a count of 0 or
    // less still refuses one. The texts are copied before the erase, which would destroy them.
    for (auto it = refusals.begin(); it != refusals.end(); ++it) {
      if (!it->path.empty() && it->path != path) continue;
      Refusal r{it->status, it->description};
      if (--it->count <= 0) refusals.erase(it);
      return r;
    }
    return std::nullopt;
  }

  std::function<void()> TakeRequestAction(const std::string& servlet) {
    std::lock_guard l(knob_mu);
    for (auto it = request_actions.begin(); it != request_actions.end(); ++it) {
      if (it->first != servlet) continue;
      // The action is moved out and its entry erased before it runs, so it fires once. The caller
      // runs it after this lock is gone, which lets the action itself use the knobs, for example
      // to register the next action.
      std::function<void()> action = std::move(it->second);
      request_actions.erase(it);
      return action;
    }
    return {};
  }

  static std::string Servlet(const std::string& path) {
    for (const std::string* p : {&kFoldersServlet, &kCalendarServlet, &kTasksServlet, &kContactsServlet,
                                 &kGroupUserServlet, &kAttachmentsServlet}) {
      // Maps a path to the servlet it belongs to, whether it is the servlet's own path or
      // something below it. The added slash keeps a path that merely starts with the same letters
      // from matching. An unknown path comes back unchanged and then equals none of the servlet
      // constants.
      if (path == *p || path.rfind(*p + "/", 0) == 0) return *p;
    }
    return path;
  }

  // --- folders ---

  HttpResponse FoldersPropfind(const HttpRequest& req) {
    auto q = ReadPropfind(req.body);
    if (!q) return Status(400, "Bad request body");
    // Held from the first read to Handed, so that no change can slip in between the listing and
    // the record of its newest stamp. Without that, a change in the same second could get a stamp
    // the client believes it has already seen.
    Lock l(state.Mutex());
    std::string out;
    Stamp newest = 0;
    if (q->modified) {
      for (const auto& f : state.FoldersAs(req.user)) {
        // A stamp equal to since is listed, since the bound is inclusive. A client that does not
        // want its newest item again asks from a later stamp.
        if (f.last_modified < q->since) continue;
        out += Response(Num(f.id), FolderProps(f, f.created >= q->since && q->since > 0));
        newest = std::max(newest, f.last_modified);
      }
    }
    if (q->deleted) {
      for (const auto& t : state.Tombstones()) {
        if (!t.is_folder || t.deleted < q->since) continue;
        out += Response(Num(t.id), DeletedProps(t.id, t.deleted));
        newest = std::max(newest, t.deleted);
      }
    }
    state.Handed(newest);
    return HttpResponse::Xml(207, Multistatus(out));
  }

  // Creates, changes, moves or deletes one folder and sets id to the folder concerned, also for a
  // new one. The caller holds the state's lock, as the folder map is read directly. Checks come
  // before the first change, so a refusal leaves the state as it was, and their order decides
  // which reason the client sees.
  std::optional<Refusal> FolderSet(const std::string& user, const SetData& s, int64_t& id) {
    auto& d = state.data();
    std::optional<int64_t> object_id = ReadObjectId(s);
    if (s.Has("object_id") && !object_id) return Refusal{"400", "Bad object id"};
    if (object_id) id = *object_id;
    // Deletion is settled first because it needs only the object id, not the parent that the other
    // cases require. The roots, ids 1 to 4, answer as not found, and a default folder stays even
    // for its administrator.
    if (s.Get("method") == "DELETE") {
      if (!object_id) return Refusal{"400", "Object id missing"};
      auto f = state.Folder(*object_id);
      if (!f || *object_id <= kAddressBookRoot) return Refusal{"404", "Folder not found"};
      Rights r = state.RightsOf(user, *object_id);
      if (!r.admin) return Refusal{"403", "Permission denied"};
      if (f->default_folder) return Refusal{"409", "A default folder cannot be deleted"};
      state.DeleteFolder(*object_id);
      return std::nullopt;
    }
    auto parent = ToInt(s.Get("folder_id"));
    if (!parent) return Refusal{"400", "Parent folder missing"};
    auto parent_folder = state.Folder(*parent);
    // The private and public roots are valid parents. The shared root is not, as it exists only in
    // the view of a user to whom a folder is shared, nor is the parent of the global address book.
    if (!parent_folder || *parent == kSharedRoot || *parent == kAddressBookRoot)
      return Refusal{"409", "Parent folder not found"};
    Rights pr = state.RightsOf(user, *parent);
    std::string title = s.Get("title");
    // Looks for another folder of the same title below the requested parent. All users' private
    // folders hang below the one root 1, so there only the user's own count: anna and bert can
    // each have a "Projects". The folder being renamed is passed as except; a new folder passes 0,
    // which is no folder's id.
    auto sibling_named = [&](int64_t except) {
      for (const auto& [fid, f] : d.folders) {
        if (fid == except || f.parent != *parent || f.title != title) continue;
        if (*parent == kPrivateRoot && f.owner != user) continue;  // each user's own private tree
        return true;
      }
      return false;
    };
    if (!object_id) {
      if (title.empty()) return Refusal{"400", "Title missing"};
      // Creating a subfolder takes folder right 8 or administration of the parent. Right 4 is
      // enough for creating items but not for this.
      if (pr.folder < kRightOwner && !pr.admin) return Refusal{"403", "Permission denied"};
      if (sibling_named(0)) return Refusal{"409", "A folder with this name exists"};
      ServerFolder f;
      f.parent = *parent;
      f.module = s.Has("module") ? s.Get("module") : "unbound";
      f.title = title;
      // Directly below the private or public root, or below a parent without owner, the folder
      // belongs to the user who creates it. Deeper down it takes the parent's owner, so a
      // subfolder that bert creates in anna's folder is anna's.
      f.owner = (*parent == kPrivateRoot || *parent == kPublicRoot || parent_folder->owner.empty())
                    ? user
                    : parent_folder->owner;
      if (s.permissions) f.permissions = ReadPermissions(*s.permissions);
      // Without any entry sent, the creator becomes administrator with full rights. This also
      // applies when a permissions element was sent but was empty.
      if (f.permissions.empty()) f.permissions.push_back({"admin_user", user, kRightAdmin, kRightAdmin, kRightAdmin, kRightAdmin});
      id = state.AddFolder(std::move(f));
      return std::nullopt;
    }
    auto f = state.Folder(*object_id);
    if (!f || *object_id <= kAddressBookRoot) return Refusal{"404", "Folder not found"};
    Rights r = state.RightsOf(user, *object_id);
    if (!r.admin) return Refusal{"403", "Permission denied"};
    int64_t new_parent = f->parent;
    // A default folder keeps its place: another parent is ignored rather than refused, and the
    // title and permissions of the same set still take effect.
    if (*parent != f->parent && !f->default_folder) {
      if (pr.folder < kRightOwner && !pr.admin) return Refusal{"403", "Permission denied"};
      // Climbs from the new parent towards the root and refuses if it meets the folder being
      // moved, which would cut a loop off from the tree. Moving 101 below 103, where 103 lies in
      // 102 and 102 in 101, visits 103, 102 and 101 and stops there. Moving a folder into itself
      // is caught at the first step.
      for (int64_t p = *parent; p; p = state.Folder(p) ? state.Folder(p)->parent : 0)
        if (p == *object_id) return Refusal{"409", "A folder cannot move into itself"};
      new_parent = *parent;
    }
    if (s.Has("title") && title.empty()) return Refusal{"400", "Title missing"};
    if (s.Has("title") && title != f->title && sibling_named(*object_id)) return Refusal{"409", "A folder with this name exists"};
    // What the set leaves out stays as it is, but permissions that are sent replace the old list
    // as a whole. Reading the new parent inside the callback takes the state's lock again, which
    // works only because that lock is recursive.
    state.UpdateFolder(*object_id, [&](ServerFolder& g) {
      if (s.Has("title")) g.title = title;
      if (s.permissions) g.permissions = ReadPermissions(*s.permissions);
      if (new_parent != g.parent) {
        g.parent = new_parent;
        auto np = state.Folder(new_parent);
        if (np && (np->type == "private" || np->type == "public")) g.type = np->type;
      }
    });
    return std::nullopt;
  }

  HttpResponse Proppatch(const HttpRequest& req) {
    auto root = ParseRequest(req.body);
    const TxmlNode* update = root ? FindLocal(*root, "propertyupdate") : nullptr;
    if (!update && root && LocalName(*root) == "propertyupdate") update = root.get();
    if (!update) return Status(400, "Bad request body");
    std::string servlet = Servlet(req.path);
    // Runs before the state is locked and before any set is looked at. A test can thus place
    // another user's change between the client's last read and this write, and the sets below
    // already meet the changed state.
    if (std::function<void()> action = TakeRequestAction(servlet)) action();
    // One lock covers all sets of the request, so other requests see them together. There is no
    // rollback: when the second of three sets is refused, the first stays done and the third is
    // still tried.
    Lock l(state.Mutex());
    std::string out;
    for (const auto& set : update->Children) {
      if (LocalName(*set) != "set") continue;
      SetData s = ReadSet(*set);
      // A refused set is answered under the id the client sent: the object id, else its own
      // client_id, else "0". A successful one is answered under the server's id instead.
      std::string href = s.Has("object_id") ? s.Get("object_id") : s.Has("client_id") ? s.Get("client_id") : "0";
      // A refusal ordered by a test comes before all real checks, so the set is not carried out
      // and even a faulty set uses it up.
      if (auto refusal = TakeRefusal(servlet)) {
        out += Response(href, "", refusal->status, refusal->description);
        continue;
      }
      int64_t id = 0;
      std::optional<Refusal> refused;
      std::string props;
      if (servlet == kFoldersServlet) {
        refused = FolderSet(req.user, s, id);
        if (!refused) {
          Element(props, "object_id", Num(id));
          // Read back after the change, because the stamp is given by the state. The client needs
          // it to recognise its own change in the next listing.
          if (auto f = state.Folder(id)) Element(props, "last_modified", Num(f->last_modified));
        }
      } else {
        refused = ObjectSet(req.user, servlet, s, id);
        if (!refused) {
          Element(props, "object_id", Num(id));
          // After a deletion the object is gone, which is no error: the answer then has no
          // last_modified and a recurrence_id of 0. For an appointment that still exists the
          // series id is sent, which tells the client that its new object became a series.
          if (auto o = state.Object(id)) {
            Element(props, "last_modified", Num(o->last_modified));
            if (o->kind == ObjectKind::Appointment) Element(props, "recurrence_id", Num(o->recurrence_id));
          } else {
            // deleted
            Element(props, "recurrence_id", "0");
          }
          // Sent back unchanged, so that a client that created several objects in one request can
          // match each new server id with its own entry.
          if (s.Has("client_id")) Element(props, "client_id", s.Get("client_id"));
        }
      }
      if (refused) {
        out += Response(href, "", refused->status, refused->description);
      } else {
        out += Response(Num(id), props);
      }
    }
    return HttpResponse::Xml(207, Multistatus(out));
  }

  // --- objects ---

  static void ApplyFields(ServerObject& o, const SetData& s) {
    // Merges into the object: a field not in the set keeps its value, and one sent empty is stored
    // empty rather than removed. The kind of o must be set before the call, as members and
    // recurrence are applied only to the kinds that have them.
    for (const auto& [name, value] : s.fields)
      if (!IsControlElement(name)) o.fields[name] = value;
    if (s.participants) {
      o.has_participants = true;
      // A participant list replaces the stored one completely, including the confirmations, so one
      // that the client leaves out is lost. Elements other than user, group and resource are
      // skipped.
      o.participants.clear();
      for (const auto& c : s.participants->Children) {
        std::string tag = LocalName(*c);
        if (tag != "user" && tag != "group" && tag != "resource") continue;
        o.participants.push_back({tag, c->Text, AttributeLocal(*c, "confirm")});
      }
    }
    if (s.members && o.kind == ObjectKind::DistributionList) {
      o.members.clear();
      for (const auto& c : s.members->Children) {
        if (LocalName(*c) != "email") continue;
        ListMember m;
        m.address = c->Text;
        m.displayname = AttributeLocal(*c, "displayname");
        m.emailfield = AttributeLocal(*c, "emailfield");
        // "0" stands for no value in both attributes, as in ListMember's defaults, so a member
        // written without them reads back the same as a fresh one.
        if (m.emailfield.empty()) m.emailfield = "0";
        m.id = AttributeLocal(*c, "id");
        if (m.id.empty()) m.id = "0";
        o.members.push_back(std::move(m));
      }
    }
    if (o.kind == ObjectKind::Appointment && s.Has("recurrence_type")) {
      // A set with a recurrence type carries the whole recurrence: what it
      // leaves out is gone. One without leaves the recurrence as it is; an
      // empty type makes the appointment single.
      bool series = !s.Get("recurrence_type").empty();
      // The pattern fields in the set were stored above, so only those it lacks are erased. If a
      // series with days and interval gets a set with just recurrence_type and interval, its days
      // and until disappear.
      for (const char* f : {"days", "recurrence_type", "interval", "month", "day_in_month", "until"})
        if (!s.Has(f)) o.fields.erase(f);
      o.delete_exceptions.clear();
      if (series) {
        std::string v = s.Get("deleteexceptions");
        size_t start = 0;
        // Splits at commas and keeps the pieces that are numbers: "1000,,2000" gives 1000 and
        // 2000. Empty or unreadable pieces are dropped without refusing the set, and a trailing
        // comma ends the loop.
        while (start < v.size()) {
          size_t comma = v.find(',', start);
          std::string piece = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          if (auto n = ToInt(piece)) o.delete_exceptions.push_back(*n);
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    }
  }

  // Checks a set as it would look once merged: a value the set leaves out is taken from existing,
  // which is null for a new object. A set with only a new end date is thus compared with the
  // stored start date. It must run before ApplyFields, which checks nothing.
  static std::optional<Refusal> Validate(ObjectKind kind, const SetData& s, const ServerObject* existing) {
    for (const char* f : {"start_date", "end_date", "birthday", "anniversary", "until", "alarm_date"})
      if (s.Has(f) && !IsDate(s.Get(f))) return Refusal{"400", std::string("Bad value of ") + f};
    if (kind == ObjectKind::Appointment) {
      std::string start = s.Has("start_date") ? s.Get("start_date") : existing ? existing->Field("start_date") : "";
      std::string end = s.Has("end_date") ? s.Get("end_date") : existing ? existing->Field("end_date") : "";
      if (start.empty() || end.empty()) return Refusal{"400", "Start or end date missing"};
      // Dates from the set have passed IsDate above, and both are known not to be empty. A date
      // taken from existing must be a number as well, as the results are dereferenced without a
      // test. Equal dates are accepted, which gives an appointment of no length.
      if (*ToInt(end) < *ToInt(start)) return Refusal{"400", "End date before start date"};
    }
    // A last name is asked of contacts only, not of distribution lists, so the kind passed in must
    // already tell the two apart. An empty last_name in the set is refused even if the stored
    // contact has one.
    if (kind == ObjectKind::Contact) {
      std::string last = s.Has("last_name") ? s.Get("last_name") : existing ? existing->Field("last_name") : "";
      if (last.empty()) return Refusal{"400", "Last name missing"};
    }
    return std::nullopt;
  }

  // Carries out one set on an appointment, task, contact or list, and sets id to the object
  // concerned. The caller holds the state's lock, so the object looked up here is still the same
  // when it is changed. The cases are tried in the order deletion, occurrence of a series, new
  // object, changed object; each checks rights before it touches anything.
  std::optional<Refusal> ObjectSet(const std::string& user, const std::string& servlet, const SetData& s,
                                   int64_t& id) {
    ObjectKind servlet_kind = KindOfServlet(servlet);
    std::optional<int64_t> object_id = ReadObjectId(s);
    if (s.Has("object_id") && !object_id) return Refusal{"400", "Bad object id"};
    if (object_id) id = *object_id;
    std::optional<ServerObject> existing = object_id ? state.Object(*object_id) : std::nullopt;
    if (object_id && (!existing || !SameKindFamily(existing->kind, servlet_kind)))
      return Refusal{"404", "Object not found"};

    if (s.Get("method") == "DELETE") {
      if (!existing) return Refusal{"400", "Object id missing"};
      // The right is taken from the folder in which the object lies, not from a folder_id in the
      // set, which a deletion does not need.
      if (!CanDelete(state.RightsOf(user, existing->folder), *existing, user))
        return Refusal{"403", "Permission denied"};
      state.DeleteObject(*object_id);
      return std::nullopt;
    }

    // Needed for changes too, since it names the folder in which the object is to be afterwards. A
    // different folder than the present one is a move, and the module check below keeps an object
    // from landing in a folder for another kind.
    auto folder_id = ToInt(s.Get("folder_id"));
    if (!folder_id) return Refusal{"400", "Folder id missing"};
    auto folder = state.Folder(*folder_id);
    if (!folder || *folder_id <= kAddressBookRoot) return Refusal{"409", "Folder not found"};
    if (folder->module != ModuleOfServlet(servlet)) return Refusal{"409", "Folder holds objects of another module"};
    Rights fr = state.RightsOf(user, *folder_id);

    // An occurrence of a known series: its series id and its date.
    if (servlet_kind == ObjectKind::Appointment && s.Has("recurrence_date_position") &&
        ToInt(s.Get("recurrence_id")).value_or(0) != 0) {
      auto date = ToInt(s.Get("recurrence_date_position"));
      int64_t series = *ToInt(s.Get("recurrence_id"));
      auto master = state.Object(series);
      if (!date) return Refusal{"400", "Bad occurrence date"};
      // Only a master has its own id as series id. A single appointment has 0 and an occurrence
      // the id of its master, so neither can be addressed as a series here.
      if (!master || master->recurrence_id != series) return Refusal{"404", "Series not found"};
      if (!CanWrite(state.RightsOf(user, master->folder), *master, user)) return Refusal{"403", "Permission denied"};
      // The master stands in as the existing object: an occurrence sent without a start or end
      // date is checked against the master's.
      if (auto bad = Validate(ObjectKind::Appointment, s, &*master)) return bad;
      std::map<std::string, std::string> fields;
      for (const auto& [name, value] : s.fields)
        if (!IsControlElement(name) && !IsPatternField(name)) fields[name] = value;
      // The series and the day identify the occurrence, so the client needs no id for it. The
      // state creates it or changes the one already there, and the id returned is the
      // occurrence's, not the master's. The pattern fields were filtered out above because an
      // occurrence has none.
      id = state.ModifyOccurrence(series, *date, fields);
      return std::nullopt;
    }

    if (!existing) {
      // Creating an item needs folder right 4 or administration. The right to write objects is not
      // asked, since there is no object yet.
      if (fr.folder < kRightAll && !fr.admin) return Refusal{"403", "Permission denied"};
      ObjectKind kind = servlet_kind;
      // The kind is settled before Validate and ApplyFields, which both depend on it: as a plain
      // contact the list would be refused for want of a last name and would lose its members.
      if (kind == ObjectKind::Contact && s.members) kind = ObjectKind::DistributionList;
      if (auto bad = Validate(kind, s, nullptr)) return bad;
      ServerObject o;
      o.folder = *folder_id;
      o.kind = kind;
      o.created_by = user;
      ApplyFields(o, s);
      // The id is drawn before the object is added because a new series must carry its own id as
      // series id. For the other kinds this makes no difference.
      o.id = state.NextId();
      if (kind == ObjectKind::Appointment && !o.Field("recurrence_type").empty()) o.recurrence_id = o.id;
      id = state.AddObject(std::move(o));
      return std::nullopt;
    }

    // A move is checked on both sides: the right to write the object comes from its present
    // folder, the right to create items from the new one. A change within the same folder needs
    // only the first.
    if (!CanWrite(state.RightsOf(user, existing->folder), *existing, user)) return Refusal{"403", "Permission denied"};
    if (*folder_id != existing->folder && fr.folder < kRightAll && !fr.admin) return Refusal{"403", "Permission denied"};
    if (auto bad = Validate(existing->kind, s, &*existing)) return bad;
    // Must be noted before the update, which may overwrite the series id. It is compared
    // afterwards to see whether the appointment has stopped being a series.
    bool was_series = existing->recurrence_id == existing->id;
    state.UpdateObject(*object_id, [&](ServerObject& o) {
      o.folder = *folder_id;
      ApplyFields(o, s);
      // An occurrence keeps its link to the master. For a master or single appointment the series
      // id follows from the type now stored: the object's own id when there is one, 0 when there
      // is none.
      if (o.kind == ObjectKind::Appointment && o.recurrence_position == 0)
        o.recurrence_id = o.Field("recurrence_type").empty() ? 0 : o.id;
    });
    const ServerObject now = *state.Object(*object_id);
    if (was_series && now.recurrence_id == 0) {
      // A series that has become a single appointment takes its modified occurrences with it, each
      // deleted like any other object. Occurrences returns copies, so deleting inside the loop
      // does not disturb it.
      for (const auto& occ : state.Occurrences(*object_id)) state.DeleteObject(occ.id);
    }
    // A deleted occurrence takes its modification with it.
    for (const auto& occ : state.Occurrences(*object_id)) {
      // Compared by day, not by exact stamp: a deletion given as a day's 00:00 also matches an
      // occurrence whose date position holds a later hour of that day.
      for (Stamp d : now.delete_exceptions)
        if (SameDay(d, occ.recurrence_date_position)) state.DeleteObject(occ.id);
    }
    return std::nullopt;
  }

  HttpResponse ObjectsPropfind(const HttpRequest& req) {
    auto q = ReadPropfind(req.body);
    if (!q) return Status(400, "Bad request body");
    std::string servlet = Servlet(req.path);
    ObjectKind kind = KindOfServlet(servlet);
    Lock l(state.Mutex());
    // This way ignores the last sync and the modes and always reports the object as MODIFIED. An
    // object of another servlet's kind, or one the user may not read, answers just like an id that
    // does not exist. If a folder is named as well, the folder listing is used instead.
    if (!q->folder && q->object) {
      // One object by its id, wherever the user may read it.
      auto o = state.Object(*q->object);
      if (!o || !SameKindFamily(o->kind, kind) || !CanRead(state.RightsOf(req.user, o->folder), *o, req.user))
        return Status(404, "Object not found");
      state.Handed(o->last_modified);
      std::string out;
      AppendObjectResponse(out, *o, false, AttachmentLinesOf(state));
      return HttpResponse::Xml(207, Multistatus(out));
    }
    if (!q->folder) return Status(400, "Folder id missing");
    auto folder = state.Folder(*q->folder);
    if (!folder || *q->folder <= kAddressBookRoot) return Status(404, "Folder not found");
    Rights r = state.RightsOf(req.user, *q->folder);
    if (!r.visible()) return Status(403, "Permission denied");
    if (folder->module != ModuleOfServlet(servlet)) return Status(409, "Folder holds objects of another module");
    // Shared, because it must live on after this function returns, for as long as the answer is
    // being sent.
    auto answer = std::make_shared<ItemAnswer>();
    answer->since = q->since;
    Stamp newest = 0;
    if (q->modified) {
      // Only pointers are collected, not objects, so a large folder is cheap to snapshot under the
      // lock. With read right 2 the filter leaves just the objects the user created.
      for (auto& o : state.ObjectRefs(*q->folder, q->since))
        if (CanRead(r, *o, req.user)) answer->objects.push_back(std::move(o));
      // Series masters and single objects first, then occurrences, so that an
      // occurrence finds its master earlier in the answer.
      std::stable_sort(answer->objects.begin(), answer->objects.end(), [](const ObjectRef& a, const ObjectRef& b) {
        bool ao = a->recurrence_position != 0, bo = b->recurrence_position != 0;
        if (ao != bo) return !ao;
        return a->id < b->id;
      });
      for (const auto& o : answer->objects) newest = std::max(newest, o->last_modified);
      // Copied now because the attachment map, unlike the objects, can change while the answer is
      // being written without the lock.
      answer->attachments = AttachmentLinesOf(state);
    }
    if (q->deleted) {
      // Walks the state's own list, which is allowed only under the lock, and copies just this
      // folder's object deletions. Folder deletions are left to the folders servlet.
      for (const auto& t : state.data().tombstones) {
        if (t.is_folder || t.folder != *q->folder || t.deleted < q->since) continue;
        answer->deletions.push_back(t);
        newest = std::max(newest, t.deleted);
      }
    }
    // Has to come before the lock is released at the return, although nothing has been written
    // yet. A change made while the answer is still being sent then already gets a stamp the client
    // will ask for.
    state.Handed(newest);
    // Written while it is sent, outside the lock.
    return HttpResponse::StreamedMultistatus([answer](std::string& out) { return answer->Write(out); });
  }

  // --- directory ---

  HttpResponse GroupUserPropfind(const HttpRequest& req) {
    auto q = ReadPropfind(req.body);
    if (!q) return Status(400, "Bad request body");
    Lock l(state.Mutex());
    // Of the query only the last sync counts here: modes and ids have no effect, and deletions are
    // not reported. The four lists are always present, even when empty, and go out together in one
    // response with the href "0".
    Stamp newest = 0;
    std::string p = "<cv:users>";
    for (const auto& u : state.Users()) {
      if (u.last_modified < q->since) continue;
      newest = std::max(newest, u.last_modified);
      p += "<cv:user>";
      Element(p, "uid", u.uid);
      p += "<cv:memberingroups>";
      for (const auto& g : u.groups) p += "<cv:group>" + XmlText(g) + "</cv:group>";
      p += "</cv:memberingroups>";
      Element(p, "surename", u.surename);
      Element(p, "forename", u.forename);
      Element(p, "mail", u.mail);
      Element(p, "last_modified", Num(u.last_modified));
      p += "</cv:user>";
    }
    p += "</cv:users><cv:groups>";
    for (const auto& g : state.Groups()) {
      if (g.last_modified < q->since) continue;
      newest = std::max(newest, g.last_modified);
      p += "<cv:group>";
      Element(p, "uid", g.uid);
      p += "<cv:members>";
      for (const auto& m : g.members) p += "<cv:user>" + XmlText(m) + "</cv:user>";
      p += "</cv:members>";
      Element(p, "last_modified", Num(g.last_modified));
      p += "</cv:group>";
    }
    p += "</cv:groups><cv:resources>";
    for (const auto& r : state.Resources()) {
      if (r.last_modified < q->since) continue;
      newest = std::max(newest, r.last_modified);
      p += "<cv:resource>";
      Element(p, "uid", r.uid);
      Element(p, "last_modified", Num(r.last_modified));
      p += "</cv:resource>";
    }
    p += "</cv:resources><cv:resourcegroups>";
    for (const auto& g : state.ResourceGroups()) {
      if (g.last_modified < q->since) continue;
      newest = std::max(newest, g.last_modified);
      p += "<cv:resourcegroup>";
      Element(p, "uid", g.uid);
      p += "<cv:resourcegroupmembers>";
      for (const auto& m : g.members) p += "<cv:resource>" + XmlText(m) + "</cv:resource>";
      p += "</cv:resourcegroupmembers>";
      Element(p, "last_modified", Num(g.last_modified));
      p += "</cv:resourcegroup>";
    }
    p += "</cv:resourcegroups>";
    state.Handed(newest);
    return HttpResponse::Xml(207, Multistatus(Response("0", p)));
  }

  // --- attachments ---

  struct AttachmentTarget {
    // Empty when the headers were well formed but no such object exists. That lets callers answer
    // "not found" instead of "bad headers".
    std::optional<ServerObject> object;
    int module = 0;
    std::optional<int64_t> attachment;
  };

  std::optional<AttachmentTarget> ReadAttachmentHeaders(const HttpRequest& req) {
    AttachmentTarget t;
    auto target = ToInt(req.Header("target_id"));
    auto module = ToInt(req.Header("module"));
    // Nullopt is reserved for malformed headers. The object_id header names the attachment, not
    // its target, and may be missing on an upload, where that means a new attachment; reading and
    // deleting demand it. If present it must be a number.
    if (!target || !module) return std::nullopt;
    t.module = static_cast<int>(*module);
    t.object = state.Object(*target);
    if (req.HasHeader("object_id")) {
      t.attachment = ToInt(req.Header("object_id"));
      if (!t.attachment) return std::nullopt;
    }
    return t;
  }

  HttpResponse AttachmentGet(const HttpRequest& req) {
    Lock l(state.Mutex());
    auto t = ReadAttachmentHeaders(req);
    if (!t || !t->attachment) return Status(400, "Bad attachment headers");
    auto a = state.Attachment(*t->attachment);
    // The attachment must belong to the object and module the headers name, and the user must be
    // able to read that object. A mismatch in any of these gives the same answer as an unknown
    // attachment.
    if (!a || !t->object || a->target != t->object->id || a->module != t->module ||
        !CanRead(state.RightsOf(req.user, t->object->folder), *t->object, req.user))
      return Status(404, "Attachment not found");
    return {200, {{"Content-Type", "application/octet-stream"}}, a->data};
  }

  HttpResponse AttachmentPut(const HttpRequest& req) {
    // Taken before the state is locked, as in Proppatch, so the action can change the object or
    // the attachment that this upload is aimed at.
    if (std::function<void()> action = TakeRequestAction(kAttachmentsServlet)) action();
    Lock l(state.Mutex());
    auto t = ReadAttachmentHeaders(req);
    if (!t) return Status(400, "Bad attachment headers");
    std::string name = PercentDecoded(req.Header("filename"));
    // The filename header goes first; without it the name is the part of the path below the
    // servlet.
    if (name.empty()) {
      std::string prefix = std::string(kAttachmentsServlet) + "/";
      if (req.path.rfind(prefix, 0) == 0) name = PercentDecoded(req.path.substr(prefix.size()));
    }
    auto refuse = [&](const std::string& status, const std::string& text) {
      // Refusals of an upload come as a 207 with the status inside, as for a set. The href is the
      // attachment's id, or "0" for a new one, which has none yet.
      return HttpResponse::Xml(207, Multistatus(Response(t->attachment ? Num(*t->attachment) : "0", "", status, text)));
    };
    if (!t->object) return refuse("404", "Object not found");
    // The header must agree with the object's kind: a task has module 4, so an upload that names 1
    // for it is refused.
    if (ModuleOf(t->object->kind) != t->module) return refuse("409", "Wrong module");
    if (!CanWrite(state.RightsOf(req.user, t->object->folder), *t->object, req.user))
      return refuse("403", "Permission denied");
    // Unlike in Proppatch, an ordered refusal is taken only after the real checks on the object,
    // so an upload that fails those leaves it waiting for the next one.
    if (auto refusal = TakeRefusal(kAttachmentsServlet)) return refuse(refusal->status, refusal->description);
    // Read in place (under the lock): no copy of any attachment's data.
    const auto& attachments = state.data().attachments;
    ServerAttachment a;
    if (t->attachment) {
      const auto old = attachments.find(*t->attachment);
      if (old == attachments.end() || old->second.target != t->object->id)
        return refuse("404", "Attachment not found");
      // A re-upload keeps the attachment's id; or, with the knob, the data
      // become a new attachment and the old one stays until it is deleted.
      if (ReuploadKeepsId()) {
        // The id is copied before the deletion, which makes the iterator old invalid. Passing it
        // on to AddAttachment puts the new data under the old id; in the other mode it stays 0,
        // which asks for a new one.
        a.id = old->first;
        state.DeleteAttachment(a.id);
      }
    }
    a.module = t->module;
    a.target = t->object->id;
    a.name = name;
    a.data = req.body;
    int64_t id = state.AddAttachment(std::move(a));
    std::string props;
    // The attachments reference is to the state's map itself, so it also shows the entry just
    // added. Its stamp was given by the state and is known only now.
    Element(props, "last_modified", Num(attachments.at(id).last_modified));
    return HttpResponse::Xml(207, Multistatus(Response(Num(id), props)));
  }

  HttpResponse AttachmentDelete(const HttpRequest& req) {
    Lock l(state.Mutex());
    auto t = ReadAttachmentHeaders(req);
    if (!t || !t->attachment) return Status(400, "Bad attachment headers");
    auto a = state.Attachment(*t->attachment);
    if (!a || !t->object || a->target != t->object->id) return Status(404, "Attachment not found");
    // Removing an attachment counts as changing the object, so it takes the write right there, not
    // the delete right.
    if (!CanWrite(state.RightsOf(req.user, t->object->folder), *t->object, req.user))
      return Status(403, "Permission denied");
    state.DeleteAttachment(a->id);
    return Status(200, "OK");
  }

  // --- XML-RPC ---

  HttpResponse XmlRpc(const HttpRequest& req) {
    auto call = ParseRequest(req.body);
    if (!call || LocalName(*call) != "methodCall") return XmlRpcFault(-32700, "parse error. not well formed");
    const TxmlNode* method = FindLocal(*call, "methodName");
    if (!method) return XmlRpcFault(-32600, "server error. invalid xml-rpc. not a method call.");
    std::vector<std::string> params;
    if (const TxmlNode* ps = FindLocal(*call, "params")) {
      for (const auto& p : ps->Children) {
        const TxmlNode* value = FindLocal(*p, "value");
        if (!value) continue;
        const TxmlNode* str = FindLocal(*value, "string");
        // A parameter may be written with or without a string element inside its value; both give
        // the same text. A param without a value is left out, which the count checks below then
        // notice.
        params.push_back(str ? str->Text : value->Text);
      }
    }
    Lock l(state.Mutex());
    if (method->Text == "Sys.changeCVUserPassword") {
      if (params.size() != 2) return XmlRpcFault(-32602, "server error. invalid method parameters");
      // A user changes only the password of the login that sent the request.
      if (params[0] != req.user) return XmlRpcFault(403, "Permission denied");
      if (params[1].empty()) return XmlRpcFault(400, "The new password is empty");
      state.SetPassword(req.user, params[1]);
      return XmlRpcAnswer("<boolean>1</boolean>");
    }
    if (method->Text == "Imap.getSieveScriptList") {
      if (params.size() != 1) return XmlRpcFault(-32602, "server error. invalid method parameters");
      if (params[0] != req.user) return XmlRpcFault(403, "Permission denied");
      std::string v = "<array><data>";
      for (const auto& s : state.SieveScripts(req.user)) v += "<value><string>" + XmlText(s) + "</string></value>";
      v += "</data></array>";
      return XmlRpcAnswer(v);
    }
    return XmlRpcFault(-32601, "server error. requested method " + method->Text + " not found");
  }

  static HttpResponse XmlRpcAnswer(const std::string& value) {
    // The value is inserted as finished markup, so callers pass their own type elements and must
    // escape any text in them, as the script names are above.
    return HttpResponse::Xml(200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><methodResponse><params><param><value>" +
                                      value + "</value></param></params></methodResponse>");
  }

  static HttpResponse XmlRpcFault(int code, const std::string& text) {
    // A fault travels with HTTP status 200, and the client finds it by the fault element in the
    // body. The text is escaped here, so a method name sent by the client can be part of it.
    return HttpResponse::Xml(
        200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><methodResponse><fault><value><struct>"
             "<member><name>faultCode</name><value><int>" +
                 std::to_string(code) +
                 "</int></value></member>"
                 "<member><name>faultString</name><value><string>" +
                 XmlText(text) + "</string></value></member></struct></value></fault></methodResponse>");
  }
};

Servlets::Servlets(GroupwareServer& server, ServerState& state) : impl_(std::make_shared<Impl>(state)) {
  // The routes hold only a weak reference, so the server can outlive the servlets: a request after
  // that is answered with 503. While one runs, the locked pointer in its handler keeps Impl alive
  // until it returns.
  std::weak_ptr<Impl> weak = impl_;
  auto route = [&](const char* method, const std::string& path, HttpResponse (Impl::*fn)(const HttpRequest&)) {
    server.Route(method, path, [weak, fn](const HttpRequest& r) {
      auto impl = weak.lock();
      if (!impl) return HttpResponse::Text(503, "Service gone");
      return ((*impl).*fn)(r);
    });
  };
  route("PROPFIND", kFoldersServlet, &Impl::FoldersPropfind);
  route("PROPPATCH", kFoldersServlet, &Impl::Proppatch);
  route("PROPFIND", kGroupUserServlet, &Impl::GroupUserPropfind);
  // All item servlets share the same two handlers, which work out the servlet from the request's
  // path. Proppatch serves the folders as well and branches on that path.
  for (const std::string* s : {&kCalendarServlet, &kTasksServlet, &kContactsServlet}) {
    route("PROPFIND", *s, &Impl::ObjectsPropfind);
    route("PROPPATCH", *s, &Impl::Proppatch);
  }
  route("GET", kAttachmentsServlet, &Impl::AttachmentGet);
  route("PUT", kAttachmentsServlet, &Impl::AttachmentPut);
  route("DELETE", kAttachmentsServlet, &Impl::AttachmentDelete);
  route("POST", kXmlRpcServlet, &Impl::XmlRpc);
  // Captures the state itself, not the weak Impl, so logins are still checked after the servlets
  // are gone. The state must therefore live as long as the server may ask.
  server.SetAuthenticator([&state](const std::string& user, const std::string& password) {
    return state.CheckPassword(user, password);
  });
}

Servlets::~Servlets() = default;

void Servlets::SetReuploadKeepsId(bool keep) {
  std::lock_guard l(impl_->knob_mu);
  // Takes effect from the next upload that names an existing attachment; what was stored before
  // stays as it is.
  impl_->reupload_keeps_id = keep;
}

void Servlets::OnNextChangeRequest(std::string path, std::function<void()> action) {
  std::lock_guard l(impl_->knob_mu);
  // The path is compared with a servlet's own path, so it must be one of the servlet constants,
  // not a path below one. Several actions for the same servlet are used up one per request, in the
  // order they were added. PROPPATCH and attachment uploads trigger them, while listings do not.
  impl_->request_actions.emplace_back(std::move(path), std::move(action));
}

void Servlets::RefuseNextSets(std::string path, int count, std::string status, std::string description) {
  std::lock_guard l(impl_->knob_mu);
  // The count is of sets, not requests: a PROPPATCH with three sets uses up three. An empty path
  // applies to any servlet. Entries queue up, and an earlier one that matches is used up before a
  // later one.
  impl_->refusals.push_back({std::move(path), count, std::move(status), std::move(description)});
}

// The servlets register their routes while they are being constructed, so both the server and the
// state must exist by then.
SimulatedServer::SimulatedServer(GroupwareServer::Options options)
    : server_(std::make_unique<GroupwareServer>(std::move(options))),
      servlets_(std::make_unique<Servlets>(*server_, state_)) {}

}  // namespace cvtest
