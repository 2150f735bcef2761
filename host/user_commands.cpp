// The commands by which a script plays the user of the mail client: items
// and folders are created, changed, moved and deleted through the host's
// own session, so the add-in learns of them only through the store's
// notifications; and wait-idle, which waits until the add-in's work has
// settled.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <map>
#include <fstream>
#include <iterator>

#include "host/host.h"
#include "host/prop_values.h"
#include "platform/host/activity.h"
#include "platform/mapi/store_admin.h"

namespace cvhost {
namespace {

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Gives the entry id as raw bytes in a std::string, copied out with its length because an id can
// contain zero bytes and the property buffer is released on return. A null object or an unreadable
// property gives an empty string, so callers can pass an unchecked pointer.
std::string EntryIdOf(IMAPIProp* object) {
  MapiBuffer<SPropValue> eid;
  if (!object || FAILED(HrGetOneProp(object, PR_ENTRYID, eid.put())) || !eid) return {};
  return std::string(reinterpret_cast<const char*>(eid->Value.bin.lpb), eid->Value.bin.cb);
}

// The tag must be of type PT_STRING8, since only the lpszA member is filled. Nothing is saved
// here. The callers use it on folders, whose properties take effect in MAPI without SaveChanges.
HRESULT SetText(IMAPIProp* object, ULONG tag, const std::string& text) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszA = const_cast<char*>(text.c_str());
  return HrSetOneProp(object, &v);
}

// The attachment number of the item's attachment with this file name; -1
// when it has none.
LONG AttachmentNumber(IMessage* msg, const std::string& name) {
  ComPtr<IMAPITable> table;
  if (FAILED(msg->GetAttachmentTable(0, table.put()))) return -1;
  // The order of the columns matters: index 0 is the number that is returned, 1 and 2 are the
  // names compared below.
  SizedSPropTagArray(3, cols) = {3, {PR_ATTACH_NUM, PR_ATTACH_LONG_FILENAME, PR_DISPLAY_NAME}};
  RowSetPtr rows;
  if (FAILED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, rows.put())))
    return -1;
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue* p = rows[i].lpProps;
    // A column the attachment lacks comes back with an error type, so the type is tested before
    // the string pointer is read. The comparison is exact, including case, and the first matching
    // row wins.
    for (int c : {1, 2})
      if (PROP_TYPE(p[c].ulPropTag) == PT_STRING8 && name == p[c].Value.lpszA) return p[0].Value.l;
  }
  return -1;
}

// The attachment numbers of a series' modified occurrences, in the
// attachment table's order: hidden attachments embedding a message, marked
// as an occurrence (PR_ATTACHMENT_FLAGS 2).
std::vector<LONG> OccurrenceAttachments(IMessage* msg) {
  std::vector<LONG> nums;
  ComPtr<IMAPITable> table;
  if (FAILED(msg->GetAttachmentTable(0, table.put()))) return nums;
  SizedSPropTagArray(3, cols) = {3, {PR_ATTACH_NUM, PR_ATTACH_METHOD, PR_ATTACHMENT_FLAGS}};
  RowSetPtr rows;
  if (FAILED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, rows.put())))
    return nums;
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue* p = rows[i].lpProps;
    // Both types are checked before the values are used, as an absent property leaves an error
    // code in the same union. The flag is tested as a bit: 2 and 3 pass, 1 does not.
    if (PROP_TYPE(p[1].ulPropTag) == PT_LONG && p[1].Value.l == ATTACH_EMBEDDED_MSG &&
        PROP_TYPE(p[2].ulPropTag) == PT_LONG && (p[2].Value.l & 2))
      nums.push_back(p[0].Value.l);
  }
  return nums;
}

}  // namespace

// Returns whether the word is one of these commands, not whether it succeeded: failures are
// reported through Say and still give true, and false leaves the line unhandled. w must hold at
// least the command word.
bool Host::UserCommand(const std::vector<std::string>& w) {
  static const std::vector<std::string> kCommands = {"create", "change", "change-occurrence", "delete", "move",
                                                     "attach", "detach", "create-folder", "rename-folder",
                                                     "move-folder", "copy-folder", "delete-folder", "wait-idle",
                                                     "list"};
  const std::string& cmd = w[0];
  if (std::find(kCommands.begin(), kCommands.end(), cmd) == kCommands.end()) return false;
  // A missing word reads as an empty string, so optional trailing words can be fetched without a
  // bounds check.
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  if (cmd == "wait-idle") {
    // A word that is not a number becomes 0, which still makes one full check before the wait
    // gives up.
    WaitIdle(w.size() > 1 ? std::atoi(arg(1).c_str()) : 60000);
    return true;
  }
  if (cmd == "list") {
    // The shown folder's item list as the window shows it.
    ExplorerContext* c = Current();
    HostStore* store = Store();
    if (!c || !store || !c->folder) {
      Say(std::string("list: ") + (c ? "no folder shown" : "no explorer window"));
      return true;
    }
    RefreshWindow(*c);
    const ItemView view = store->View(c->folder.get());
    auto line = [](const std::vector<std::string>& cells) {
      std::string text;
      for (size_t i = 0; i < cells.size(); ++i) text += (i ? " | " : "") + cells[i];
      return text;
    };
    Say("list: " + line(view.headers));
    for (const auto& row : view.rows) Say("list: " + line(row));
    return true;
  }
  // The least number of words, counting the command itself: create needs 4, for create, FOLDER,
  // CLASS and SUBJECT. A command added to kCommands and not handled above needs an entry here too,
  // because at() throws for an unknown key.
  static const std::map<std::string, size_t> kLeast = {
      {"create", 4},        {"change", 4},        {"change-occurrence", 5}, {"delete", 3},
      {"move", 4},          {"attach", 4},        {"detach", 4},            {"create-folder", 3},
      {"rename-folder", 3}, {"move-folder", 3},   {"copy-folder", 3},       {"delete-folder", 2}};
  if (w.size() < kLeast.at(cmd)) {
    Say(cmd + ": too few words");
    return true;
  }
  HostStore* store = Store();
  if (!store) {
    Say(cmd + ": no message store");
    return true;
  }
  // fail returns nothing, so the branches below write "return fail(...), true": the comma reports
  // the reason first and then yields the handled result.
  auto fail = [&](const std::string& why) { Say(cmd + ": " + why); };
  // For the commands from here on, the second word names a folder: the parent for create-folder,
  // the folder acted on for the other folder commands, and the item's folder for the item
  // commands.
  ComPtr<IMAPIFolder> folder = store->FolderByWord(arg(1));
  if (!folder) {
    fail("no folder " + Quoted(arg(1)));
    return true;
  }

  if (cmd == "create") {
    // create FOLDER CLASS SUBJECT [NAME=VALUE]...
    ComPtr<IMessage> msg;
    if (FAILED(folder->CreateMessage(nullptr, 0, msg.put()))) {
      fail("cannot create a message in " + Quoted(arg(1)));
      return true;
    }
    // The minimum of four words makes begin() + 4 valid; with exactly four the list starts empty.
    std::vector<std::string> fields(w.begin() + 4, w.end());
    // Class and subject go in front as ordinary assignments, so they pass through the same parser
    // as the script's own fields. A display name follows at index 2, before those fields.
    fields.insert(fields.begin(), {"PR_MESSAGE_CLASS=" + arg(2), "PR_SUBJECT=" + arg(3)});
    // A contact and a list are known by their display name too.
    if (arg(2).rfind("IPM.Contact", 0) == 0 || arg(2).rfind("IPM.DistList", 0) == 0)
      fields.insert(fields.begin() + 2, "PR_DISPLAY_NAME=" + arg(3));
    PropValues values;
    std::string error;
    HRESULT hr = E_FAIL;
    // Returning here drops the message before its first SaveChanges, so a bad assignment leaves no
    // half-filled item in the folder.
    if (!values.Parse(msg.get(), store->AddressBook().get(), fields, error)) return fail(error), true;
    // ApplyTo only sets the properties and the save makes them lasting. hr is assigned inside the
    // condition so that the message shows the code of the step that failed.
    if (FAILED(hr = values.ApplyTo(msg.get())) || FAILED(hr = msg->SaveChanges(KEEP_OPEN_READWRITE)))
      return fail("cannot save " + Quoted(arg(3)) + " (" + Hex(hr) + ")"), true;
    Say("created " + Quoted(arg(3)) + " in " + Quoted(arg(1)));
  } else if (cmd == "create-folder") {
    // create-folder PARENT NAME [CLASS]
    ComPtr<IMAPIFolder> made;
    std::string name = arg(2);
    HRESULT hr = folder->CreateFolder(FOLDER_GENERIC, name.data(), nullptr, nullptr, 0, made.put());
    // Without a fourth word the folder becomes a mail folder, IPF.Note. The class is written only
    // if the creation succeeded, since made is null otherwise.
    if (SUCCEEDED(hr)) hr = SetText(made.get(), PR_CONTAINER_CLASS, w.size() > 3 ? arg(3) : "IPF.Note");
    if (FAILED(hr)) return fail("cannot create " + Quoted(name) + " (" + Hex(hr) + ")"), true;
    Say("created folder " + Quoted(name) + " in " + Quoted(arg(1)));
  } else if (cmd == "rename-folder") {
    if (HRESULT hr = SetText(folder.get(), PR_DISPLAY_NAME, arg(2)); FAILED(hr))
      return fail("cannot rename " + Quoted(arg(1)) + " (" + Hex(hr) + ")"), true;
    Say("renamed folder " + Quoted(arg(1)) + " to " + Quoted(arg(2)));
  } else if (cmd == "move-folder" || cmd == "copy-folder" || cmd == "delete-folder") {
    // As the mail client does it: the folder's parent moves, copies or
    // deletes it with everything below it.
    MapiBuffer<SPropValue> parent_eid;
    ComPtr<IMAPIFolder> parent;
    // If the parent cannot be found or opened, parent stays null, the calls below are skipped and
    // the initial MAPI_E_NOT_FOUND in hr is what gets reported.
    if (SUCCEEDED(HrGetOneProp(folder.get(), PR_PARENT_ENTRYID, parent_eid.put())) && parent_eid &&
        PROP_TYPE(parent_eid->ulPropTag) == PT_BINARY)
      parent = OpenFolderById(store->store().get(), parent_eid->Value.bin.cb, parent_eid->Value.bin.lpb);
    // The parent addresses the folder by its id, so the id is read before the reference to the
    // folder is released.
    std::string eid = EntryIdOf(folder.get());
    folder.reset();
    // entry points into eid, which must stay alive and unchanged until the copy or delete call has
    // returned.
    auto entry = reinterpret_cast<LPENTRYID>(eid.data());
    const auto size = static_cast<ULONG>(eid.size());
    HRESULT hr = MAPI_E_NOT_FOUND;
    // Deleting a folder in the mail client moves it into Deleted Items; one
    // that lies there already (or "for-good", the client's permanent
    // delete) is deleted for good.
    ComPtr<IMAPIFolder> trash = store->SpecialFolder(PR_IPM_WASTEBASKET_ENTRYID);
    // Climbs from the parent towards the root looking for Deleted Items. For B in Deleted
    // Items/A/B it compares A, then Deleted Items, and answers true. Starting at the parent means
    // Deleted Items itself does not count as lying inside itself.
    const bool in_trash = [&] {
      std::string trash_eid = EntryIdOf(trash.get());
      // An empty trash id ends the search at once; otherwise a folder whose id cannot be read
      // would compare equal to it.
      for (ComPtr<IMAPIFolder> up = parent; up && !trash_eid.empty();) {
        if (EntryIdOf(up.get()) == trash_eid) return true;
        MapiBuffer<SPropValue> up_eid;
        if (FAILED(HrGetOneProp(up.get(), PR_PARENT_ENTRYID, up_eid.put())) || !up_eid ||
            PROP_TYPE(up_eid->ulPropTag) != PT_BINARY)
          break;
        ComPtr<IMAPIFolder> next = OpenFolderById(store->store().get(), up_eid->Value.bin.cb, up_eid->Value.bin.lpb);
        // Without this stop the climb would go round at the top forever. If next could not be
        // opened, up becomes null and the loop condition ends the climb.
        if (next && EntryIdOf(next.get()) == EntryIdOf(up.get())) break;  // the root is its own parent
        up = std::move(next);
      }
      return false;
    }();
    if (cmd == "move-folder" || cmd == "copy-folder") {
      ComPtr<IMAPIFolder> target = store->FolderByWord(arg(2));
      if (!target) return fail("no folder " + Quoted(arg(2))), true;
      const bool move = cmd == "move-folder";
      std::string new_name = arg(3);
      // An empty new name is passed as null, which keeps the folder's present name. A move and a
      // copy differ only by FOLDER_MOVE.
      if (parent)
        hr = parent->CopyFolder(size, entry, nullptr, target.get(), new_name.empty() ? nullptr : new_name.data(), 0,
                                nullptr, move ? FOLDER_MOVE | COPY_SUBFOLDERS : COPY_SUBFOLDERS);
      if (FAILED(hr)) return fail("cannot " + std::string(move ? "move " : "copy ") + Quoted(arg(1)) + " (" + Hex(hr) + ")"), true;
      Say(std::string(move ? "moved" : "copied") + " folder " + Quoted(arg(1)) + " to " + Quoted(arg(2)));
    } else if (in_trash || arg(2) == "for-good") {
      // Both flags are needed for a folder that still has content: DeleteFolder refuses to remove
      // subfolders or messages it was not told to delete.
      if (parent) hr = parent->DeleteFolder(size, entry, 0, nullptr, DEL_FOLDERS | DEL_MESSAGES);
      if (FAILED(hr)) return fail("cannot delete " + Quoted(arg(1)) + " (" + Hex(hr) + ")"), true;
      Say("deleted folder " + Quoted(arg(1)) + " for good");
    } else {
      // Without a Deleted Items folder nothing is moved, and hr still holds MAPI_E_NOT_FOUND for
      // the report.
      if (parent && trash)
        hr = parent->CopyFolder(size, entry, nullptr, trash.get(), nullptr, 0, nullptr, FOLDER_MOVE | COPY_SUBFOLDERS);
      if (FAILED(hr)) return fail("cannot delete " + Quoted(arg(1)) + " (" + Hex(hr) + ")"), true;
      Say("deleted folder " + Quoted(arg(1)));
    }
  } else {
    // The item commands: FOLDER SUBJECT ...
    ComPtr<IMessage> msg = store->FindItem(folder.get(), arg(2));
    if (!msg) return fail("no item " + Quoted(arg(2)) + " in " + Quoted(arg(1))), true;
    HRESULT hr = S_OK;
    if (cmd == "change") {
      PropValues values;
      std::string error;
      if (!values.Parse(msg.get(), store->AddressBook().get(), std::vector<std::string>(w.begin() + 3, w.end()), error))
        return fail(error), true;
      if (FAILED(hr = values.ApplyTo(msg.get())) || FAILED(hr = msg->SaveChanges(KEEP_OPEN_READWRITE)))
        return fail("cannot save " + Quoted(arg(2)) + " (" + Hex(hr) + ")"), true;
      Say("changed " + Quoted(arg(2)) + " in " + Quoted(arg(1)));
    } else if (cmd == "change-occurrence") {
      // change-occurrence FOLDER SUBJECT N NAME=VALUE...: the fields go into
      // the own message of the series' modified occurrence number N, as the
      // mail client keeps it (a hidden attachment embedding the message).
      const std::vector<LONG> nums = OccurrenceAttachments(msg.get());
      // N counts from 1 in the attachment table's order. With three modified occurrences, 3
      // selects nums[2], while 0, 4 and a word that is not a number (read as 0) are refused.
      const int n = std::atoi(arg(3).c_str());
      if (n < 1 || static_cast<size_t>(n) > nums.size())
        return fail(Quoted(arg(2)) + " has no modified occurrence " + arg(3)), true;
      ComPtr<IAttach> att;
      ComPtr<IMessage> occurrence;
      if (FAILED(hr = msg->OpenAttach(static_cast<ULONG>(nums[static_cast<size_t>(n - 1)]), nullptr, MAPI_BEST_ACCESS,
                                      att.put())) ||
          FAILED(hr = att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_MODIFY,
                                        reinterpret_cast<LPUNKNOWN*>(occurrence.put()))))
        return fail("cannot open occurrence " + arg(3) + " of " + Quoted(arg(2)) + " (" + Hex(hr) + ")"), true;
      PropValues values;
      std::string error;
      if (!values.Parse(occurrence.get(), store->AddressBook().get(), std::vector<std::string>(w.begin() + 4, w.end()),
                        error))
        return fail(error), true;
      // Saved from the inside out: the embedded message into its attachment, the attachment into
      // the series item, and the item into the store. Leaving out an outer save would lose the
      // change.
      if (FAILED(hr = values.ApplyTo(occurrence.get())) || FAILED(hr = occurrence->SaveChanges(KEEP_OPEN_READWRITE)) ||
          FAILED(hr = att->SaveChanges(KEEP_OPEN_READWRITE)) || FAILED(hr = msg->SaveChanges(KEEP_OPEN_READWRITE)))
        return fail("cannot save " + Quoted(arg(2)) + " (" + Hex(hr) + ")"), true;
      Say("changed occurrence " + arg(3) + " of " + Quoted(arg(2)) + " in " + Quoted(arg(1)));
    } else if (cmd == "attach") {
      // attach FOLDER SUBJECT FILE [NAME]
      std::ifstream in(arg(3), std::ios::binary);
      if (!in) return fail("cannot read " + arg(3)), true;
      // The extra parentheses around the first iterator keep this from being parsed as a function
      // declaration.
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // For /tmp/a.pdf the last slash is at 4, so the name starts at 5: a.pdf. Without a slash,
      // npos + 1 wraps to 0 and the whole word is the name.
      std::string name = w.size() > 4 ? arg(4) : arg(3).substr(arg(3).find_last_of('/') + 1);
      ComPtr<IAttach> att;
      ULONG num = 0;
      // The entries point into name and data without copying them, so both must outlive the
      // SetProps call.
      SPropValue props[5] = {};
      props[0].ulPropTag = PR_ATTACH_METHOD;
      props[0].Value.l = ATTACH_BY_VALUE;
      props[1].ulPropTag = PR_ATTACH_LONG_FILENAME;
      props[1].Value.lpszA = name.data();
      props[2].ulPropTag = PR_ATTACH_FILENAME;
      props[2].Value.lpszA = name.data();
      props[3].ulPropTag = PR_DISPLAY_NAME;
      props[3].Value.lpszA = name.data();
      props[4].ulPropTag = PR_ATTACH_DATA_BIN;
      props[4].Value.bin.cb = static_cast<ULONG>(data.size());
      props[4].Value.bin.lpb = reinterpret_cast<LPBYTE>(data.data());
      // The attachment is saved before the message, because the message's save only takes in
      // attachments that have themselves been saved.
      if (FAILED(hr = msg->CreateAttach(nullptr, 0, &num, att.put())) ||
          FAILED(hr = att->SetProps(5, props, nullptr)) || FAILED(hr = att->SaveChanges(0)) ||
          FAILED(hr = msg->SaveChanges(KEEP_OPEN_READWRITE)))
        return fail("cannot attach " + Quoted(name) + " (" + Hex(hr) + ")"), true;
      Say("attached " + Quoted(name) + " (" + std::to_string(data.size()) + " bytes) to " + Quoted(arg(2)));
    } else if (cmd == "detach") {
      const LONG num = AttachmentNumber(msg.get(), arg(3));
      // A negative number also covers an attachment table that could not be read.
      if (num < 0) return fail(Quoted(arg(2)) + " has no attachment " + Quoted(arg(3))), true;
      if (FAILED(hr = msg->DeleteAttach(static_cast<ULONG>(num), 0, nullptr, 0)) ||
          FAILED(hr = msg->SaveChanges(KEEP_OPEN_READWRITE)))
        return fail("cannot remove " + Quoted(arg(3)) + " (" + Hex(hr) + ")"), true;
      Say("removed attachment " + Quoted(arg(3)) + " from " + Quoted(arg(2)));
    } else {
      // delete FOLDER SUBJECT; move FOLDER SUBJECT TARGET
      std::string eid = EntryIdOf(msg.get());
      // The id has been copied by now, so the item can be released before its folder deletes or
      // moves it. bin and list below point into that copy.
      msg.reset();
      SBinary bin{static_cast<ULONG>(eid.size()), reinterpret_cast<LPBYTE>(eid.data())};
      ENTRYLIST list{1, &bin};
      if (cmd == "delete") {
        // The item is deleted from its folder directly; unlike delete-folder, this does not move
        // it to Deleted Items first.
        if (FAILED(hr = folder->DeleteMessages(&list, 0, nullptr, 0)))
          return fail("cannot delete " + Quoted(arg(2)) + " (" + Hex(hr) + ")"), true;
        Say("deleted " + Quoted(arg(2)) + " from " + Quoted(arg(1)));
      } else {
        ComPtr<IMAPIFolder> target = store->FolderByWord(arg(3));
        if (!target) return fail("no folder " + Quoted(arg(3))), true;
        if (FAILED(hr = folder->CopyMessages(&list, nullptr, target.get(), 0, nullptr, MESSAGE_MOVE)))
          return fail("cannot move " + Quoted(arg(2)) + " (" + Hex(hr) + ")"), true;
        Say("moved " + Quoted(arg(2)) + " to " + Quoted(arg(3)));
      }
    }
  }
  // Failed commands have returned earlier, so the window is refreshed only after a change went
  // through.
  if (ExplorerContext* c = Current()) RefreshWindow(*c);
  return true;
}

void Host::WaitIdle(int ms) {
  QElapsedTimer t;
  t.start();
  std::optional<cvplatform::host::Activity> last;
  for (;;) {
    // The store's notifications of the changes made so far reach the add-in
    // first; then it counts as idle when it is idle twice, with no cycle
    // begun in between and every notification of that time delivered.
    cvplatform::mapi::WaitForNotifications();
    auto a = cvplatform::host::ReadActivity();
    // Without a report there is nothing to wait for, so the wait ends at once and does not use up
    // its time.
    if (!a) {
      Say("wait-idle: the add-in reports no activity");
      return;
    }
    last = a;
    if (a->Idle()) {
      cvplatform::mapi::WaitForNotifications();
      auto b = cvplatform::host::ReadActivity();
      // Comparing the counts catches a cycle that began and ended between the two readings: both
      // would look idle, but a count going from 7 to 8 shows that work was done, and the loop goes
      // on.
      if (b && b->Idle() && b->cycles_begun == a->cycles_begun) {
        Say("wait-idle: idle");
        return;
      }
      if (b) last = b;
    }
    // The limit is tested after a pass, so the wait can run somewhat past ms.
    if (t.elapsed() >= ms) break;
    ProcessFor(20);
  }
  // last has a value here: the break is reached only after a reading was stored in it.
  Say("wait-idle: still busy after " + std::to_string(ms) + " ms (" + (last->ready ? "" : "not ready, ") +
      std::to_string(last->queued) + " queued, " + std::to_string(last->in_cycle) + " in a cycle)");
}

}  // namespace cvhost
