// Change requests and their answers: what every sender of changes shares.
//
// A sender sends one PROPPATCH per block of objects. Its body is a
// multistatus envelope with one D:set per object; the server answers 207 with
// one D:response per set (usually in the same order; see WalkChangeAnswer). This header holds the whole
// format and the one answer walk, so that a sender holds only its own fields
// and write-backs:
//
//   TChangeBody  builds the body: the head, one set per object (item sets get
//                their folder and identity parts here), field elements
//                through XmlEscape, the tail. It records each set's identity
//                for pairing the answer with the sets.
//   TWorkerThread::SendChangeRequest  the request procedure (credentials read
//                afresh; no request while one is empty).
//   TChangeKind  the hooks of one kind: its log tag, the kind word of the
//                alert line, its write-back (and, for folders, its own).
//   WalkChangeAnswer  the walk: pairing checks, per-response status, alert
//                lines under AlertLock, the common write-back of `objectid`
//                with its echo key in bypass_messages, then the kind's.
//
// A contact sender, for example (a block sender derives from TWorkerThread
// and from TChangeKind):
//
//   void ThreadContact::Cycle() {
//     if (!Store) return;
//     TChangeBody body;
//     for (int32_t i = Start; i < End; ++i) {
//       ComPtr<IMessage> item = open_store_message(Store.get(), List[i]);
//       if (!item) continue;                      // gone: left out, pairing follows the sets
//       TItemSet set;
//       if (!body.BeginItemSet(Store.get(), item.get(), std::to_string(i), set, Tag())) continue;
//       if (!set.Deletion()) {
//         TLibOlContact c; c.Attach(item);
//         body.Field("given_name", c.GetGivenName());   // <cv:given_name>..</cv:given_name> or <cv:given_name/>
//         ...
//       }
//       body.EndItemSet();                         // <cv:object_id> or <cv:client_id>, then </D:prop></D:set>
//     }
//     if (body.Empty()) return;
//     std::string answer;
//     int status = SendChangeRequest(kContactsChangePath, body.Text(), answer);
//     debug_write("[ipm.contact] Response=" + std::to_string(status));
//     if (status == 207) WalkChangeAnswer(answer, body, Store.get(), *this);
//   }
//   // TChangeKind
//   std::string_view ThreadContact::Tag() const { return "[ipm.contact]"; }
//   std::string_view ThreadContact::AlertKind() const { return "contact"; }
//   void ThreadContact::WriteBack(const TChangeResponse& r, IMAPIProp* item, bool created) {
//     ... queue item for the attachment sender when it has attachments ...
//   }
//
// Every value inserted into a body passes through XmlEscape; ids read from
// the store (object ids, folder ids) are checked to be decimal first, and an
// object with a bad one is logged and left out of the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/TxmlParserMS.h"
#include "core/alert_lines.h"
#include "core/number_text.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "platform/mapi/mapi.h"
#include "vocabulary/vocabulary.h"

// The path of a change request to a servlet, below the server address: the
// servlet, then the fixed placeholder segment ("servlet/webdav.tasks/foo.xml").
std::string ChangeRequestPath(std::string_view servlet);
inline const std::string kCalendarChangePath = ChangeRequestPath(kCalendarServlet);
inline const std::string kTasksChangePath = ChangeRequestPath(kTasksServlet);
inline const std::string kContactsChangePath = ChangeRequestPath(kContactsServlet);
inline const std::string kFoldersChangePath = ChangeRequestPath(kFoldersServlet);

// The fixed head and tail of every change body.
inline constexpr char kChangeBodyHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:propertyupdate xmlns:D=\"DAV:\">";
inline constexpr char kChangeBodyTail[] = "</D:propertyupdate></D:multistatus>";

// The text as it goes into an XML body: the five characters " & ' < > become
// &quot; &amp; &apos; &lt; &gt;, the characters XML 1.0 does not allow (the
// control characters other than tab, line feed and carriage return, and
// U+FFFE, U+FFFF) are dropped, everything else is copied unchanged. Text is
// UTF-8 already, so no code-page conversion follows.
std::string XmlEscape(std::string_view text);

// What the answer walk knows of one set of the body.
struct TChangeSet {
  // The PR_ENTRYID bytes of the object the set stands for (the walk opens it
  // on the sender's store).
  TEntryId EntryId;
  // The <cv:object_id> the set carries; empty for a new object. The
  // response's D:href must repeat it.
  std::string ObjectId;
  // The <cv:client_id> the set carries (new items); for a new folder, whose
  // set carries none, its position in the request. Empty otherwise. A
  // response that echoes a cv:client_id must echo this one.
  std::string ClientId;
  // False for an extra set of an object that has its own set already (an
  // appointment's modified occurrence): its response is checked for pairing;
  // a refusal gives its alert line, an acceptance is only logged.
  bool Answered = true;
  // The subject the alert line of a refused extra set names; empty: the
  // object's own.
  std::string AlertSubject;
  // The sender's own index of the object (its position in the dispatcher's
  // list); the walk hands it back.
  size_t Entry = 0;
  // The item's change stamp (get_change_stamp) when its set was read; empty
  // when unknown.
  std::string Stamp;
  // A new object's set as it was written (head to tail; filled by EndSet
  // for a set with a client id), by which a creation whose outcome stayed
  // unknown is recognised on the server (SentSetFields).
  std::string Sent;
  // A deletion: the object leaves the server, and the durable record's
  // agreed state of it goes when the server answered.
  bool Deletion = false;
  // The object was deleted outright: it no longer opens, and its set was
  // written from the durable record.
  bool Gone = false;
};

// The folder and identity parts of an item's set, as BeginItemSet read them.
struct TItemSet {
  std::string FolderId;  // the parent folder's `objectid`; "-1": the item lies in Deleted Items
  std::string ObjectId;  // the item's `objectid`; empty for a new item
  bool Deletion() const { return FolderId == "-1"; }
};

// One participant of an item's set.
struct TParticipantElement {
  enum class TKind : uint8_t { User, Group, Resource };
  TKind Kind = TKind::User;
  std::string Id;       // a server user id or address, a group's or resource's name
  std::string Confirm;  // users: their answer ("accept", "decline", "none")
};

// The body of one change request.
class TChangeBody {
 public:
  // Starts with the head.
  TChangeBody();

  // Opens a set: `<D:set xmlns:cv="<namespace>"><D:prop>`; `set` is kept for
  // the walk. The elements of the set follow. An open set must be closed
  // with EndSet (or dropped with DropSet) before the next one opens.
  void BeginSet(TChangeSet set);
  // `</D:prop></D:set>`; a set with a client id keeps its text in `Sent`.
  void EndSet();
  // Removes the open set from the body, as if it had never been begun (a
  // value found bad while writing it).
  void DropSet();

  // Opens the set of an item (appointment, task, contact, list) and writes
  // its folder part: reads the item's parent folder (PR_PARENT_ENTRYID,
  // opened on `store`) and its `objectid`, or "-1" when the parent is Deleted
  // Items (TrashEntryId), and the item's own `objectid`. Writes
  // `<cv:folder_id>f</cv:folder_id>`, or `<cv:method>DELETE</cv:method>` for
  // "-1". A new item's client id is `client_id`. False, with nothing written
  // and a line logged under `tag`, when the item has no entry id, the parent
  // does not open, the folder id or the object id is not a decimal id, or a
  // deletion has no object id. The kind's fields follow unless
  // ids.Deletion(); EndItemSet closes the set.
  bool BeginItemSet(IMsgStore* store, IMessage* item, std::string client_id, TItemSet& ids, std::string_view tag,
                    size_t entry = 0);
  // Writes the identity part (`<cv:object_id>` with the item's `objectid`,
  // else `<cv:client_id>`), then closes the set.
  void EndItemSet();
  // The whole set of an object deleted outright, by its server id from the
  // durable record: the deletion a move to Deleted Items sends. False, with
  // nothing written, when the id is not a decimal id.
  bool GoneSet(const TEntryId& entry, const std::string& object_id, size_t index = 0);

  // `<cv:E>XmlEscape(value)</cv:E>`, or `<cv:E/>` for an empty value.
  void Field(std::string_view element, std::string_view value);
  // The same, but `<cv:E>fixed</cv:E>` (as it stands) for an empty value.
  void FieldOr(std::string_view element, std::string_view value, std::string_view fixed);
  // `<cv:E>XmlEscape(value)</cv:E>`, nothing for an empty value.
  void FieldIfSet(std::string_view element, std::string_view value);
  // `<cv:E>fixed</cv:E>`: a fixed text of the format ("DELETE", "false"),
  // written as it stands.
  void Fixed(std::string_view element, std::string_view fixed);
  // `<cv:participants/>` for none; else `<cv:participants>` with one
  // `<cv:user cv:confirm="c">id</cv:user>`, `<cv:group>` or `<cv:resource>`
  // per participant in order, `</cv:participants>` and
  // `<cv:notify_participants>false</cv:notify_participants>` (the server
  // notifies nobody of the add-in's writes).
  void Participants(const std::vector<TParticipantElement>& participants);
  // Markup the kind builds itself (permissions); every value in it must have
  // passed through XmlEscape.
  void Raw(std::string_view xml);

  // The sets begun and closed so far, in body order.
  const std::vector<TChangeSet>& Sets() const { return sets_; }
  bool Empty() const { return sets_.empty(); }
  // The whole body: head, sets, tail. Only with no set open.
  std::string Text() const;

 private:
  std::string text_;
  std::vector<TChangeSet> sets_;
  bool open_ = false;
  size_t set_start_ = 0;
};

// One response of a change answer, paired with its set.
class TChangeResponse {
 public:
  TChangeResponse(int number, const TxmlNode* node, const TChangeSet* set) : Number(number), Node(node), Set(set) {}

  // Position among the responses, from 1.
  int Number;
  // The D:response element.
  const TxmlNode* Node;
  // The set it answers.
  const TChangeSet* Set;

  // Texts of D:href, D:propstat/D:status, D:propstat/D:responsedescription;
  // a missing element raises the XML reader's error.
  std::string Href() const;
  std::string Status() const;
  std::string Description() const;
  // The text of D:propstat/D:prop/cv:<element>; raises when it is missing.
  std::string Prop(std::string_view element) const;
  // The same, nullopt when it is missing.
  std::optional<std::string> FindProp(std::string_view element) const;
  // Status "200" as whole text.
  bool Accepted() const { return Status() == "200"; }
};

// What one kind of sender adds to the answer walk.
class TChangeKind {
 public:
  virtual ~TChangeKind() = default;

  // The activity tag of the kind's log lines ("[ipm.contact]").
  virtual std::string_view Tag() const = 0;
  // The kind word of its alert lines ("appointment", "task", "contact",
  // "distr", "folder").
  virtual std::string_view AlertKind() const = 0;

  // Log lines of an accepted and of a refused response; by default
  // "<tag> Response for <n> is 200." and
  // "<tag> Response for <n> is <status>:<description>".
  virtual void LogAccepted(const TChangeResponse& response);
  virtual void LogRefused(const TChangeResponse& response, const std::string& status,
                          const std::string& description);

  // Opens the object of a set on the sender's store: by default a message
  // (the folder sender opens folders).
  virtual ComPtr<IMAPIProp> OpenObject(IMsgStore* store, const TChangeSet& set);
  // The subject of the alert line: by default PR_SUBJECT (folders: the
  // display name); nullopt when the object has none.
  virtual std::optional<std::string> AlertSubject(IMAPIProp* object);

  // Whether the walk gives an accepted object without `objectid` the
  // response's href as `objectid`, saves it (KEEP_OPEN_READWRITE) and adds
  // its key to bypass_messages (items). The folder sender writes its own.
  virtual bool CommonWriteBack() const { return true; }
  // The kind's own writes into an accepted object that go into the common
  // write-back's save (before it): true when it wrote something; the object
  // is then saved and its key added although it had its `objectid` already,
  // so that one save, one notification and one key cover both writes.
  virtual bool AmendAccepted(const TChangeResponse& response, IMAPIProp* object);
  // Called for an accepted object as soon as it opened, before any
  // write-back (the senders' attachment check).
  virtual void CheckAccepted(const TChangeResponse& response, IMAPIProp* object);
  // The kind's write-back for an accepted object, after the common one;
  // `created`: the common part has just given it its `objectid`. What it
  // throws ends the handling of this response only.
  virtual void WriteBack(const TChangeResponse& response, IMAPIProp* object, bool created);
  // A refused object, after its alert line (the object opens on `store`).
  // Nothing by default.
  virtual void Refused(const TChangeResponse& response, IMsgStore* store);
  // An accepted object that no longer opens (a deletion of an object the
  // user deleted for good). Nothing by default.
  virtual void AcceptedGone(const TChangeResponse& response);
  // A creation whose answer was lost, found on the server as the object
  // `prop` describes: the kind's own writes from it into `item`, saved with
  // its `objectid` after the call. True when the item still has to go, now
  // as a change of that object (what the creation's answer would have
  // started: a series' modified occurrences). False by default.
  virtual bool Adopted(const TxmlNode& prop, IMessage* item);
};

// The server ids that the folders and items of a store hold, read once (on
// the first question) for one answer; ids given out since join them.
class TStoreObjectIds {
 public:
  explicit TStoreObjectIds(IMsgStore* store) : store_(store) {}
  bool Holds(const std::string& id);
  void Add(const std::string& id);

 private:
  IMsgStore* store_;
  bool read_ = false;
  std::unordered_set<std::string> ids_;
};

// Whether the server's id (the response's href) may be written back into a
// new object: a decimal id that no other folder or item of the store holds.
// True (and the id counted as held from now on), or false with a logged line
// and one alert line naming the object.
bool AcceptNewObjectId(const TChangeResponse& response, const std::string& href, IMAPIProp* object,
                       TChangeKind& kind, TStoreObjectIds& held);

// What the walk did, for the sender's own decisions and for tests.
struct TChangeWalk {
  size_t Responses = 0;  // responses in the answer
  size_t Accepted = 0;   // accepted and opened
  size_t Refused = 0;    // refused (alert lines added)
  size_t Created = 0;    // objects given their `objectid`
  size_t Failed = 0;     // responses whose handling ended early (a missing element, an object that did not open)
  // Empty when the answer could be paired with the sets; else why not (then
  // nothing was written back and, unless Unreadable, one alert line tells
  // the user).
  std::string Untrusted;
  // The answer was empty or not well-formed: it confirms nothing, and the
  // sender tries the request again like one whose answer broke off.
  bool Unreadable = false;
  // New objects whose response names no id (their sets' `Entry`): whether
  // the server made them is unknown, so they wait for another attempt,
  // which looks them up first.
  std::vector<size_t> Unconfirmed;
};

// The answer walk of a 207 answer to `body` (run it only on 207). An empty
// answer to a body without sets does nothing. Before any write-back the answer is checked: it must
// not be empty, parse and hold one response per set, and each response is paired with its set: by
// the cv:client_id it echoes, an update's by the object id in its D:href, and by position only
// when the answer echoes no client id (each update's D:href then repeating its set's object id).
// A response that cannot be paired so leaves the whole answer untrusted: nothing is written back,
// a line is logged and one alert line added. Then, response by response: a refused object gets an
// alert line, an accepted one the common write-back and the kind's; a new
// object whose id AcceptNewObjectId refuses gets nothing written back. A
// response that lacks an element is logged and ends only its own handling.
TChangeWalk WalkChangeAnswer(std::string_view answer, const TChangeBody& body, IMsgStore* store, TChangeKind& kind);

// Saves an object the add-in wrote into (KEEP_OPEN_READWRITE) and registers
// the echo key of that save in bypass_messages, so that its notification is
// dropped; `read_stamp` is the object's change stamp when the add-in read
// what it sent (empty: unknown). When the object was saved by someone else
// since, no key is registered: that change has not reached the server, and
// the notification of this save must send it.
HRESULT SaveWithEchoKey(IMAPIProp* object, std::string_view read_stamp);

// The alert line of a refused object:
// `Failed to send <kind> "<subject>". HTTP="<status>",<description>`.
void AddRefusedAlert(std::string_view kind, std::string_view subject, std::string_view status,
                     std::string_view description);

// The simple elements of a set as TChangeSet::Sent holds it, by qualified
// name ("cv:title" -> its text, unescaped); elements with children (the
// permissions, the participants) and empty ones are left out.
std::map<std::string, std::string> SentSetFields(const std::string& sent);
// When such a creation is looked up, how far the server's clock may run
// behind ours: objects made that much before the sending still count as
// made since.
inline constexpr int64_t kSentClockLeewayMs = 10 * 60 * 1000;
