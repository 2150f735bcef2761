/*
 * Builds the PROPPATCH body for changed objects and carries the server's multistatus answer back
 * into the store. TChangeBody keeps the XML text and a list of sets in step: a set is begun,
 * filled with fields and ended, or dropped without trace. WalkChangeAnswer later pairs the
 * responses with that list, so the body must outlive the walk. A paired response then goes to the
 * accepted or the refused handler, which call the TChangeKind hooks for whatever differs between
 * kinds of object. An answer that cannot be paired as a whole writes nothing back.
 */
#include "sync/change_request.h"

#include <exception>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "vocabulary/vocabulary.h"
#include "core/Unit_TimeZone.h"
#include "core/Unit_debugging.h"
#include "core/mapi/Unit_Mapi.h"
#include "sync/durable_record.h"

std::string ChangeRequestPath(std::string_view servlet) {
  return std::string(servlet) + "/" + kChangeRequestName;
}

// --- text ----------------------------------------------------------------------

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "&quot;"; continue;
      case '&': out += "&amp;"; continue;
      case '\'': out += "&apos;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '\t':
      case '\n':
      case '\r': out += static_cast<char>(c); continue;
      default: break;
    }
    // One such character would make the server refuse the whole body.
    if (c < 0x20) continue;
    // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not XML characters either.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      // Together with the loop's own step this passes all three bytes. The mask 0xFE above maps
      // both BE and BF to BE, so one comparison covers both characters.
      i += 2;
      continue;
    }
    // Bytes from 0x80 up are copied unchanged, so multi-byte UTF-8 characters stay intact.
    out += static_cast<char>(c);
  }
  return out;
}

// --- the body --------------------------------------------------------------------

namespace {

// The content goes in unescaped, so a caller with text from the store passes it through XmlEscape
// first.
void Element(std::string& out, std::string_view element, std::string_view content) {
  out.append("<cv:").append(element).append(">").append(content).append("</cv:").append(element).append(">");
}

}  // namespace

TChangeBody::TChangeBody() : text_(kChangeBodyHead) {}

// One set is open at a time, and a set still open here is discarded. The start is noted before the
// opening tags are appended, because DropSet and Text cut back to exactly that point.
void TChangeBody::BeginSet(TChangeSet set) {
  if (open_) DropSet();
  set_start_ = text_.size();
  text_.append("<D:set xmlns:cv=\"").append(CvNamespaceUri).append("\"><D:prop>");
  sets_.push_back(std::move(set));
  open_ = true;
}

void TChangeBody::EndSet() {
  if (!open_) return;
  text_.append("</D:prop></D:set>");
  open_ = false;
  TChangeSet& set = sets_.back();
  // A set with a client id keeps a copy of its own XML, from its opening tag to its closing one;
  // SentSetFields can read such a copy back into fields.
  if (!set.ClientId.empty()) set.Sent = text_.substr(set_start_);
}

// Text and list shrink together, since the pairing relies on one entry in the list for one set in
// the text. After EndSet the call does nothing.
void TChangeBody::DropSet() {
  if (!open_) return;
  text_.resize(set_start_);
  sets_.pop_back();
  open_ = false;
}

// Every check comes before BeginSet, so a refused item leaves the body as it was and just a log
// line behind. On true the set is open, and the caller adds the fields and closes it with
// EndItemSet.
bool TChangeBody::BeginItemSet(IMsgStore* store, IMessage* item, std::string client_id, TItemSet& ids,
                               std::string_view tag, size_t entry) {
  ids = {};
  auto refuse = [&](const std::string& why) {
    debug_write(std::string(tag) + " Left out of the request: " + why);
    return false;
  };
  MapiBuffer<SPropValue> eid;
  // MAPI can hand back a property whose tag carries an error type instead of the value, so the tag
  // is compared before the value is read.
  if (!get_prop(item, PR_ENTRYID, eid) || eid->ulPropTag != PR_ENTRYID) return refuse("the item has no entry id.");
  const std::string key = binary_to_hex_text(eid->Value.bin);
  MapiBuffer<SPropValue> parent_eid;
  if (!get_prop(item, PR_PARENT_ENTRYID, parent_eid) || parent_eid->ulPropTag != PR_PARENT_ENTRYID)
    return refuse("item " + key + " has no parent folder.");
  const std::string_view parent_bytes(reinterpret_cast<const char*>(parent_eid->Value.bin.lpb),
                                      parent_eid->Value.bin.cb);
  ComPtr<IMAPIFolder> parent = open_store_folder(store, parent_bytes);
  if (!parent) return refuse("the folder of item " + key + " does not open.");
  const std::string parent_key = binary_to_hex_text(parent_eid->Value.bin);
  const std::string trash = TrashEntryId.Get();
  // An item lying in the trash folder gets "-1" in place of a server folder id. With no trash
  // folder known, the item is treated as lying in an ordinary folder.
  if (!trash.empty() && parent_key == trash) {
    ids.FolderId = "-1";
  } else {
    get_named_string(parent.get(), NamedProps::kObjectId, ids.FolderId);
    if (!IsDecimalId(ids.FolderId))
      return refuse("the folder id \"" + ids.FolderId + "\" of item " + key + " is not a number.");
  }
  get_named_string(item, NamedProps::kObjectId, ids.ObjectId);
  // An empty object id is allowed and marks an item the server does not know yet; any other text
  // must be a number.
  if (!ids.ObjectId.empty() && !IsDecimalId(ids.ObjectId))
    return refuse("the object id \"" + ids.ObjectId + "\" of item " + key + " is not a number.");
  // A deletion names its target by object id, so an item the server has never numbered has nothing
  // to delete there.
  if (ids.Deletion() && ids.ObjectId.empty()) return refuse("item " + key + " is deleted but has no object id.");

  TChangeSet set;
  set.EntryId.assign(reinterpret_cast<const char*>(eid->Value.bin.lpb), eid->Value.bin.cb);
  set.ObjectId = ids.ObjectId;
  // The client id is stored just for an item without an object id. EndItemSet and PairResponses
  // both use whichever of the two is filled.
  if (ids.ObjectId.empty()) set.ClientId = std::move(client_id);
  set.Entry = entry;
  // The stamp records the item's state as it was read for sending. SaveWithEchoKey compares it
  // later to notice an edit made while the request was under way.
  set.Stamp = get_change_stamp(item);
  set.Deletion = ids.Deletion();
  BeginSet(std::move(set));
  if (ids.Deletion())
    Fixed("method", "DELETE");
  else
    Element(text_, "folder_id", XmlEscape(ids.FolderId));
  return true;
}

void TChangeBody::EndItemSet() {
  if (!open_) return;
  // The identifying element closes the set, after all its fields. It comes from the stored set, so
  // what is sent is also what the answer is paired by.
  TChangeSet& set = sets_.back();
  if (!set.ObjectId.empty())
    Element(text_, "object_id", XmlEscape(set.ObjectId));
  else
    Element(text_, "client_id", XmlEscape(set.ClientId));
  EndSet();
}

// Writes a complete deletion for an object that has no local item left to read, so the caller
// supplies both ids. A non-numeric object id is refused before a set is opened.
bool TChangeBody::GoneSet(const TEntryId& entry, const std::string& object_id, size_t index) {
  if (!IsDecimalId(object_id)) return false;
  TChangeSet set;
  set.EntryId = entry;
  set.ObjectId = object_id;
  set.Entry = index;
  set.Deletion = true;
  set.Gone = true;
  BeginSet(std::move(set));
  Fixed("method", "DELETE");
  EndItemSet();
  return true;
}

// An empty value still travels, "title" as <cv:title/>, while FieldIfSet leaves the element out.
// The choice between the two decides whether the server hears of an empty field.
void TChangeBody::Field(std::string_view element, std::string_view value) {
  if (value.empty())
    text_.append("<cv:").append(element).append("/>");
  else
    Element(text_, element, XmlEscape(value));
}

// The fallback goes in unescaped and must therefore be valid XML content already; the value itself
// is escaped.
void TChangeBody::FieldOr(std::string_view element, std::string_view value, std::string_view fixed) {
  if (value.empty())
    Element(text_, element, fixed);
  else
    Element(text_, element, XmlEscape(value));
}

void TChangeBody::FieldIfSet(std::string_view element, std::string_view value) {
  if (!value.empty()) Element(text_, element, XmlEscape(value));
}

void TChangeBody::Fixed(std::string_view element, std::string_view fixed) { Element(text_, element, fixed); }

void TChangeBody::Participants(const std::vector<TParticipantElement>& participants) {
  if (participants.empty()) {
    text_.append("<cv:participants/>");
    return;
  }
  text_.append("<cv:participants>");
  for (const TParticipantElement& p : participants) {
    switch (p.Kind) {
      case TParticipantElement::TKind::User:
        text_.append("<cv:user cv:confirm=\"").append(XmlEscape(p.Confirm)).append("\">");
        text_.append(XmlEscape(p.Id)).append("</cv:user>");
        break;
      case TParticipantElement::TKind::Group: Element(text_, "group", XmlEscape(p.Id)); break;
      case TParticipantElement::TKind::Resource: Element(text_, "resource", XmlEscape(p.Id)); break;
    }
  }
  // The request not to notify goes along with a list that has members; an empty list returns above
  // without it.
  text_.append("</cv:participants><cv:notify_participants>false</cv:notify_participants>");
}

void TChangeBody::Raw(std::string_view xml) { text_.append(xml); }

std::string TChangeBody::Text() const {
  std::string whole = text_;
  // A set still open is cut from the copy, so the result is well-formed at any moment and the body
  // itself can go on being filled.
  if (open_) whole.resize(set_start_);
  return whole + kChangeBodyTail;
}

// --- responses ---------------------------------------------------------------------

std::string TChangeResponse::Href() const { return Node->Find("D:href")->Text; }
std::string TChangeResponse::Status() const { return Node->Find("D:propstat/D:status")->Text; }
std::string TChangeResponse::Description() const { return Node->Find("D:propstat/D:responsedescription")->Text; }

std::string TChangeResponse::Prop(std::string_view element) const {
  return Node->Find(std::string("D:propstat/D:prop/cv:").append(element))->Text;
}

// Goes down child by child so that a missing step gives nullopt, while an element that is present
// but empty gives an empty string.
std::optional<std::string> TChangeResponse::FindProp(std::string_view element) const {
  const TxmlNode* propstat = Node->FindChild("D:propstat");
  const TxmlNode* prop = propstat ? propstat->FindChild("D:prop") : nullptr;
  const TxmlNode* value = prop ? prop->FindChild(std::string("cv:").append(element)) : nullptr;
  if (!value) return std::nullopt;
  return value->Text;
}

// --- the kind's defaults --------------------------------------------------------------

void TChangeKind::LogAccepted(const TChangeResponse& response) {
  debug_write(std::string(Tag()) + " Response for " + std::to_string(response.Number) + " is 200.");
}

void TChangeKind::LogRefused(const TChangeResponse& response, const std::string& status,
                             const std::string& description) {
  debug_write(std::string(Tag()) + " Response for " + std::to_string(response.Number) + " is " + status + ":" +
              description);
}

void TChangeKind::Refused(const TChangeResponse&, IMsgStore*) {}
void TChangeKind::AcceptedGone(const TChangeResponse&) {}

ComPtr<IMAPIProp> TChangeKind::OpenObject(IMsgStore* store, const TChangeSet& set) {
  ComPtr<IMessage> message = open_store_message(store, set.EntryId);
  return ComPtr<IMAPIProp>(message.detach());
}

// Nullopt means that no subject could be read and lets the callers fall back to the server's id;
// an existing but empty subject comes back as an empty string.
std::optional<std::string> TChangeKind::AlertSubject(IMAPIProp* object) {
  MapiBuffer<SPropValue> value;
  if (!object || !get_prop(object, PR_SUBJECT, value) || value->ulPropTag != PR_SUBJECT || !value->Value.lpszA)
    return std::nullopt;
  return std::string(value->Value.lpszA);
}

void TChangeKind::CheckAccepted(const TChangeResponse&, IMAPIProp*) {}

bool TChangeKind::Adopted(const TxmlNode&, IMessage*) { return false; }

void TChangeKind::WriteBack(const TChangeResponse&, IMAPIProp*, bool) {}

bool TChangeKind::AmendAccepted(const TChangeResponse&, IMAPIProp*) { return false; }

// The bypass entry joins the entry id with the stamp as it stands after the save. When the object
// was changed in the meantime no entry is made, so the notification is not taken for an echo and
// the other edit is not lost. An empty read stamp skips that comparison. The object stays open for
// writing, because the kind's WriteBack still works on it.
HRESULT SaveWithEchoKey(IMAPIProp* object, std::string_view read_stamp) {
  // Saved by someone else since it was read: checked before this save
  // moves the stamp.
  const bool changed_since = !read_stamp.empty() && get_change_stamp(object) != read_stamp;
  const HRESULT saved = object->SaveChanges(KEEP_OPEN_READWRITE);
  // Otherwise the notification of this save is the add-in's own.
  if (SUCCEEDED(saved) && !changed_since) bypass_messages.Add(get_entryid_hex(object), get_change_stamp(object));
  return saved;
}

// --- alert lines --------------------------------------------------------------------

void AddRefusedAlert(std::string_view kind, std::string_view subject, std::string_view status,
                     std::string_view description) {
  std::string text = "Failed to send ";
  text.append(kind).append(" \"").append(subject).append("\". HTTP=\"").append(status).append("\",");
  text.append(description);
  AddAlertLine(text);
}

std::map<std::string, std::string> SentSetFields(const std::string& sent) {
  std::map<std::string, std::string> fields;
  TxmlParserMS parser;
  // A sent set declares the cv prefix but not D, so the wrapper supplies that declaration; without
  // it the fragment would not parse as namespaced XML.
  std::unique_ptr<TxmlNode> root = parser.Parse("<D:multistatus xmlns:D=\"DAV:\">" + sent + "</D:multistatus>");
  const TxmlNode* set = root ? root->FindChild("D:set") : nullptr;
  const TxmlNode* prop = set ? set->FindChild("D:prop") : nullptr;
  if (!prop) return fields;
  for (const auto& child : prop->Children)
    if (child->Children.empty() && !child->Text.empty()) fields.emplace(child->Name, child->Text);
  return fields;
}

bool TStoreObjectIds::Holds(const std::string& id) {
  if (!read_) {
    // Marked before the folder is opened, so the costly walk through the store is tried once at
    // most, even when the root does not open.
    read_ = true;
    // The empty entry id opens the root folder: the whole store.
    if (ComPtr<IMAPIFolder> root = open_folder_entry(store_, std::string_view(), MAPI_BEST_ACCESS))
      collect_objectids(root.get(), ids_);
  }
  return ids_.contains(id);
}

void TStoreObjectIds::Add(const std::string& id) {
  if (read_) ids_.insert(id);
}

bool AcceptNewObjectId(const TChangeResponse& response, const std::string& href, IMAPIProp* object,
                       TChangeKind& kind, TStoreObjectIds& held) {
  // Two objects with one id would send one's fields as the other's.
  const char* why = !IsDecimalId(href) ? "it is not a number"
                    : held.Holds(href) ? "another object holds it already"
                                       : nullptr;
  if (!why) {
    // The id is reserved before it is stored, so a second response in the same answer that brings
    // the same id is turned down.
    held.Add(href);
    return true;
  }
  debug_write(std::string(kind.Tag()) + " Response for " + std::to_string(response.Number) + ": the server's id \"" +
              href + "\" is not stored: " + why + ".");
  std::string subject = response.Set ? response.Set->AlertSubject : std::string();
  if (subject.empty()) subject = kind.AlertSubject(object).value_or(href);
  AddAlertLine("Failed to store the server's id \"" + href + "\" for " + std::string(kind.AlertKind()) + " \"" +
               subject + "\": " + why + ".");
  return false;
}

// --- the walk ---------------------------------------------------------------------

namespace {

// Text of a direct path below a response without raising; nullopt when a step
// is missing.
std::optional<std::string> FindText(const TxmlNode* node, std::initializer_list<std::string_view> path) {
  for (std::string_view step : path) {
    node = node->FindChild(step);
    if (!node) return std::nullopt;
  }
  return node->Text;
}

// Pairs every response with its set (paired[n - 1] for response n); why
// they cannot be paired, empty when they can. An answer that echoes client
// ids is paired by them, updates by the object id in D:href, sets without
// either by position or else in order; an answer that echoes none is paired
// by position, each update's D:href checked.
std::string PairResponses(const TxmlNode& root, const std::vector<TChangeSet>& sets,
                          std::vector<const TChangeSet*>& paired) {
  const size_t count = static_cast<size_t>(root.ChildCount());
  // A count that differs rules out any pairing, since a missing or surplus response would shift
  // those after it.
  if (count != sets.size())
    return std::to_string(root.ChildCount()) + " responses for " + std::to_string(sets.size()) + " objects";
  paired.assign(count, nullptr);
  std::vector<std::optional<std::string>> hrefs(count), echoes(count);
  bool any_echo = false;
  for (size_t i = 0; i < count; ++i) {
    const TxmlNode* response = root.Child(static_cast<int>(i) + 1);
    hrefs[i] = FindText(response, {"D:href"});
    echoes[i] = FindText(response, {"D:propstat", "D:prop", "cv:client_id"});
    any_echo = any_echo || echoes[i].has_value();
  }
  if (!any_echo) {
    for (size_t i = 0; i < count; ++i) {
      const TChangeSet& set = sets[i];
      // With sets for objects 7 and 9, a second response naming 8 rejects the whole answer. A
      // response without D:href, or one to a set without an object id, goes by position alone.
      if (!set.ObjectId.empty() && hrefs[i] && *hrefs[i] != set.ObjectId)
        return "response " + std::to_string(i + 1) + " names object " + *hrefs[i] + " for object " + set.ObjectId;
      paired[i] = &set;
    }
    return {};
  }
  // Marks the sets already taken, so no set is answered twice. The echoed client ids are placed in
  // a pass of their own first; otherwise a response paired by position could take a set that a
  // later echo names.
  std::vector<bool> used(count, false);
  auto take = [&](size_t response, size_t set) {
    used[set] = true;
    paired[response] = &sets[set];
  };
  std::map<std::string, size_t> by_client, by_object;
  for (size_t k = 0; k < count; ++k) {
    if (!sets[k].ClientId.empty()) by_client.emplace(sets[k].ClientId, k);
    if (!sets[k].ObjectId.empty()) by_object.emplace(sets[k].ObjectId, k);
  }
  for (size_t i = 0; i < count; ++i) {
    if (!echoes[i]) continue;
    auto it = by_client.find(*echoes[i]);
    if (it == by_client.end() || used[it->second])
      return "response " + std::to_string(i + 1) + " answers client id " + *echoes[i] + " for no object of the request";
    take(i, it->second);
  }
  for (size_t i = 0; i < count; ++i) {
    if (echoes[i]) continue;
    if (auto it = hrefs[i] ? by_object.find(*hrefs[i]) : by_object.end(); it != by_object.end() && !used[it->second]) {
      take(i, it->second);
      continue;
    }
    // No echo and no object id of the request (a refused creation, an extra
    // set of an object): by position, else the first set without an object
    // id left.
    auto free = [&](size_t k) { return !used[k] && sets[k].ObjectId.empty(); };
    // Take the sets "object 7", "new A", "new B" and the responses "echo B", "href 7", "no echo".
    // The first takes set 3 and the second set 1. The third finds its own position used, searches
    // from the start and gets set 2. Sets with an object id are passed over here, so an update is
    // never answered by position in this branch.
    size_t k = free(i) ? i : 0;
    while (k < count && !free(k)) ++k;
    if (k == count)
      return "response " + std::to_string(i + 1) + " names object " + hrefs[i].value_or("") +
             ", which the request does not hold";
    take(i, k);
  }
  return {};
}

void HandleRefused(const TChangeResponse& response, const std::string& status, IMsgStore* store, TChangeKind& kind,
                   TChangeWalk& walk) {
  // A refusal without a reason still reaches the user, with an empty one.
  std::string description;
  try {
    description = response.Description();
  } catch (const std::exception& e) {
    debug_write(std::string(kind.Tag()) + " Response for " + std::to_string(response.Number) + ": " + e.what());
  }
  kind.LogRefused(response, status, description);
  std::optional<std::string> subject;
  // The subject stored with the set spares opening the object. Otherwise the object is asked, and
  // if it yields none the server's D:href names it in the alert.
  if (!response.Set->AlertSubject.empty()) {
    subject = response.Set->AlertSubject;
  } else {
    ComPtr<IMAPIProp> object = kind.OpenObject(store, *response.Set);
    subject = kind.AlertSubject(object.get());
  }
  if (!subject) subject = FindText(response.Node, {"D:href"}).value_or("");
  AddRefusedAlert(kind.AlertKind(), *subject, status, description);
  ++walk.Refused;
  kind.Refused(response, store);
}

void HandleAccepted(const TChangeResponse& response, IMsgStore* store, TChangeKind& kind, TChangeWalk& walk,
                    TStoreObjectIds& held) {
  kind.LogAccepted(response);
  ComPtr<IMAPIProp> object = kind.OpenObject(store, *response.Set);
  if (!object) {
    debug_write(std::string(kind.Tag()) + " Response for " + std::to_string(response.Number) +
                ": the object no longer opens.");
    ++walk.Failed;
    kind.AcceptedGone(response);
    return;
  }
  std::string objectid;
  // Whether the object is new is read from the object as it is now, not from the set, so an id
  // stored since the request was built is not overwritten.
  const bool new_object = !get_named_string(object.get(), NamedProps::kObjectId, objectid) || objectid.empty();
  if (new_object && FindText(response.Node, {"D:href"}).value_or("").empty()) {
    debug_write(std::string(kind.Tag()) + " Response for " + std::to_string(response.Number) +
                ": no id for the new object; it is looked up before it goes again.");
    ++walk.Failed;
    // The server accepted the object but gave no id to store. The entry is handed to the caller,
    // because sending it again as new could create it twice.
    walk.Unconfirmed.push_back(response.Set->Entry);
    return;
  }
  // Counts the server's consent, not the local save: a new object whose id is turned down below
  // counts as accepted and as failed.
  ++walk.Accepted;
  kind.CheckAccepted(response, object.get());
  bool created = false;
  if (kind.CommonWriteBack()) {
    bool written = false;
    if (new_object) {
      const std::string href = response.Href();
      if (!AcceptNewObjectId(response, href, object.get(), kind, held)) {
        ++walk.Failed;
        return;
      }
      written = SUCCEEDED(set_named_string(object.get(), NamedProps::kObjectId, href));
      if (written) held.Add(href);
    }
    // Amended after the id is set and before the save, so one save covers both. The id alone or
    // the amendment alone is reason enough to save.
    const bool amended = kind.AmendAccepted(response, object.get());
    if (written || amended) {
      const HRESULT saved = SaveWithEchoKey(object.get(), response.Set->Stamp);
      if (SUCCEEDED(saved)) {
        if (written) {
          created = true;
          ++walk.Created;
        }
      } else {
        // An id that was set but not saved does not count as stored, so WriteBack below is told
        // that nothing was created.
        written = false;
        debug_write(std::string(kind.Tag()) + " Response for " + std::to_string(response.Number) +
                    ": the write-back could not be saved (" + std::to_string(static_cast<int32_t>(saved)) + ").");
      }
    }
    if (new_object && !written) {
      debug_write(std::string(kind.Tag()) + " Response for " + std::to_string(response.Number) +
                  ": the object id could not be stored.");
    }
  }
  // Runs even when the save failed, with created false, but not after a rejected id. For a kind
  // without the common write-back this is where its whole write-back happens.
  kind.WriteBack(response, object.get(), created);
}

}  // namespace

TChangeWalk WalkChangeAnswer(std::string_view answer, const TChangeBody& body, IMsgStore* store, TChangeKind& kind) {
  TChangeWalk walk;
  const std::vector<TChangeSet>& sets = body.Sets();
  // Nothing was sent and nothing came back, so the empty result is not a failure.
  if (answer.empty() && sets.empty()) return walk;
  const std::string tag(kind.Tag());
  TxmlParserMS parser;
  // An empty answer to sets confirms none of them: the user is told, as for
  // any answer that cannot be paired with them.
  std::unique_ptr<TxmlNode> root = answer.empty() ? nullptr : parser.Parse(answer);
  std::vector<const TChangeSet*> paired;
  walk.Untrusted = answer.empty() ? std::string("the answer is empty")
                   : root         ? PairResponses(*root, sets, paired)
                                  : std::string("the answer is not well-formed XML");
  if (root) walk.Responses = static_cast<size_t>(root->ChildCount());
  walk.Unreadable = !root;
  if (walk.Unreadable) {
    debug_write(tag + " The answer cannot be read (" + walk.Untrusted + "); the request goes again.");
    return walk;
  }
  if (!walk.Untrusted.empty()) {
    // Better no id at all than one item given another item's server id.
    debug_write(tag + " The answer does not match the request (" + walk.Untrusted + "); nothing is written back.");
    AddAlertLine("Failed to match the server's answer for " + std::to_string(sets.size()) + " " +
                 std::string(kind.AlertKind()) + " object(s): " + walk.Untrusted + ".");
    return walk;
  }
  // Shared by all responses of the walk, so ids accepted earlier in the answer count as held for
  // the later ones.
  TStoreObjectIds held(store);
  std::shared_ptr<TDurableRecord> record = CurrentRecord();
  for (int n = 1; n <= root->ChildCount(); ++n) {
    // Responses are numbered from 1, in the log as in Child, while the paired list starts at 0.
    const TChangeResponse response(n, root->Child(n), paired[static_cast<size_t>(n) - 1]);
    try {
      const std::string status = response.Status();
      // An accepted extra set leaves the counters alone and skips the record below; a refused one
      // goes on to the ordinary refusal and its alert.
      if (!response.Set->Answered && status == "200") {
        // An extra set writes nothing back: its object has its own set.
        kind.LogAccepted(response);
        continue;
      }
      if (response.Set->Gone) {
        // Nothing local is left to write to; a refused deletion gets its
        // alert line.
        if (status == "200") {
          kind.LogAccepted(response);
          ++walk.Accepted;
        } else {
          HandleRefused(response, status, store, kind, walk);
        }
      } else if (status == "200") {
        HandleAccepted(response, store, kind, walk, held);
      } else {
        HandleRefused(response, status, store, kind, walk);
      }
      // The server no longer knows the object (or never takes its deletion):
      // no later deletion of it is sent.
      if (response.Set->Deletion && record) {
        // The common write-back also tells items from folders here: a kind without it is taken to
        // hold folders, and the entry is removed from the folder side of the record.
        if (kind.CommonWriteBack())
          record->ForgetItem(response.Set->EntryId);
        else
          record->ForgetFolder(response.Set->EntryId);
      }
    } catch (const std::exception& e) {
      // One response's missing element does not cost the others their write-back.
      debug_write(tag + " Response for " + std::to_string(n) + " not handled: " + e.what());
      // Counters raised before the exception stay raised, and a deletion caught here keeps its
      // entry in the record, because the step above was skipped.
      ++walk.Failed;
    }
  }
  return walk;
}
