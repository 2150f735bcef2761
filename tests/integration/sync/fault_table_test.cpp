// Every fault of the simulated server against every way a local change goes
// out: after the fault has cleared, each change is on the server exactly
// once, the store holds each item once with its server id, and a refused set
// has one alert line. One case per fault and path, each on a fresh profile
// and server; the counts of all cases are printed as a table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/items/TLibOlAppointment.h"
#include "core/items/TLibOlContact.h"
#include "core/items/TLibOlTask.h"
#include "core/items/Unit_Distribution.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "platform/inet/inet.h"
#include "platform/mapi/store_admin.h"
#include "support/calendar_dates.h"
#include "support/hooked_store.h"
#include "support/item_props.h"
#include "support/scenario.h"
#include "sync/TAttachmentDownload.h"
#include "sync/ThreadsendingAttachments.h"
#include "sync/Unit_folders_send.h"
#include "sync/Unit_messages.h"

using namespace std::chrono_literals;
using cvtest::UtcMs;

namespace {

// Seed gives the server's folders these ids, and World::Start writes the same numbers as object
// ids on the local default folders. Count searches by them too, so all three places must agree.
constexpr int64_t kCalendar = 20;
constexpr int64_t kContacts = 21;
constexpr int64_t kTasks = 22;
constexpr int64_t kTask = 500;  // a task the server and the store share

// Runs once per World, as the scenario's seed. None of the titles Change uses is seeded here, so a
// match in Count comes from a change sent by the case itself.
void Seed(cvtest::ServerState& s) {
  s.AddUser({.uid = "anna", .password = "secret", .forename = "Anna", .surename = "Berg"});
  const std::vector<cvtest::Permission> own = {{"admin_user", "anna", 128, 128, 128, 128}};
  const std::pair<int64_t, const char*> defaults[] = {
      {kCalendar, "calendar"}, {kContacts, "contact"}, {kTasks, "task"}};
  for (const auto& [id, module] : defaults)
    s.AddFolder({.id = id, .parent = 1, .module = module, .title = module, .owner = "anna", .default_folder = true,
                 .permissions = own});
  s.AddObject({.id = kTask, .folder = kTasks, .kind = cvtest::ObjectKind::Task, .created_by = "anna",
               .fields = {{"title", "Shared task"}}});
}

// Contacts, lists, tasks and appointments share the dispatcher worker; folders and attachments
// each have a worker of their own. A new value needs a branch in every switch of this test and an
// entry in the list of paths.
enum class Path { Contacts, Lists, Tasks, Appointments, Folders, Attachments };
const char* NameOf(Path p) {
  switch (p) {
    case Path::Contacts: return "contacts";
    case Path::Lists: return "lists";
    case Path::Tasks: return "tasks";
    case Path::Appointments: return "appointments";
    case Path::Folders: return "folders";
    case Path::Attachments: return "attachments";
  }
  return "";
}

// One way to disturb the sending. The test calls apply after the local changes are made and before
// the first wake. With refusal set, exactly one alert line is expected instead of none.
struct Knob {
  const char* name;
  std::function<void(cvtest::Scenario&, const std::string& method, const std::string& path,
                     const std::string& servlet)>
      apply;
  bool refusal = false;
};

// What a case found: changes missing on the server, changes there more than
// once, items whose id names no server object of theirs (or none), alert
// lines of refusals.
struct Counts {
  // All zero is the expected result of a case without a refusal, so the defaults double as the
  // value to compare with.
  int lost = 0, doubled = 0, wrong = 0, alerts = 0;
  bool operator==(const Counts&) const = default;
};

// One profile and server with the engine's senders, and the local changes
// of one path.
class World {
 public:
  explicit World(Path path) : path_(path), sc_(cvtest::Scenario::Options{.seed = Seed}) {}

  // Nothing else may be called unless this returns true. The folders must carry their server ids
  // before Change puts items into them.
  bool Start() {
    if (!sc_.ok()) return false;
    contacts_ = sc_.env().Special(PR_IPM_CONTACT_ENTRYID);
    tasks_ = sc_.env().Special(PR_IPM_TASK_ENTRYID);
    calendar_ = sc_.env().Special(PR_IPM_APPOINTMENT_ENTRYID);
    set_named_string(contacts_.get(), NamedProps::kObjectId, std::to_string(kContacts));
    set_named_string(tasks_.get(), NamedProps::kObjectId, std::to_string(kTasks));
    set_named_string(calendar_.get(), NamedProps::kObjectId, std::to_string(kCalendar));
    hooked_ = std::make_unique<cvtest::HookedStore>(sc_);
    dispatcher_ = sc_.Worker<Threadmessages>(2000, sc_.Info(), sc_.Profile());
    folders_ = sc_.Worker<Threadfolders_send>(2000, sc_.Info(), sc_.Profile());
    attachments_ = sc_.Worker<ThreadsendingAttachments>(2000, sc_.Info(), sc_.Profile());
    // Count reads this shared list for the lines of refused sends, so it is set up before any
    // worker runs.
    AlertList.Create();
    return hooked_->ok();
  }
  // The workers go before the hooked store. As the body runs before the members are destroyed, the
  // scenario and the kept messages still exist at that point.
  ~World() {
    dispatcher_.reset();
    folders_.reset();
    attachments_.reset();
    hooked_.reset();
  }

  // The request the path's changes go out with.
  std::string Method() const { return path_ == Path::Attachments ? "PUT" : "PROPPATCH"; }
  std::string Servlet() const {
    switch (path_) {
      case Path::Contacts:
      case Path::Lists: return cvtest::kContactsServlet;
      case Path::Tasks: return cvtest::kTasksServlet;
      case Path::Appointments: return cvtest::kCalendarServlet;
      case Path::Folders: return cvtest::kFoldersServlet;
      case Path::Attachments: return cvtest::kAttachmentsServlet;
    }
    return {};
  }
  // The upload's address ends in the attachment's file name, so the name here and the one in
  // Change must stay the same, or the fault is aimed at another request.
  std::string RequestPath() const {
    return path_ == Path::Attachments ? Servlet() + "/new.txt" : Servlet() + "/foo.xml";
  }

  // Two new objects of the path (attachments: a new one to upload and a
  // listed one to delete).
  void Change() {
    // To be called once, after Start. Each branch leaves handles and titles in items_ or
    // folders_made_, or the entry id in task_entry_; Run and Count work from these alone.
    switch (path_) {
      case Path::Contacts:
        for (const char* name : {"Arndt", "Brandt"}) {
          TLibOlContact c(sc_.session());
          ComPtr<IMessage> m;
          c.CreateInFolder(contacts_.get(), m);
          // Count finds a contact on the server by this field, while lists are found by their
          // display name and the other items by their title.
          c.SetField(FindContactField("last_name")->id, name);
          c.ComposeSubject();
          c.Save(KEEP_OPEN_READWRITE);
          items_.push_back({m, name, kContacts});
        }
        break;
      case Path::Lists:
        for (const char* name : {"Team A", "Team B"}) {
          TLibOlDistribution l;
          ComPtr<IMessage> m;
          l.CreateInFolder(contacts_.get(), m);
          l.SetDisplayName(name);
          l.Save();
          items_.push_back({m, name, kContacts});
        }
        break;
      case Path::Tasks:
        for (const char* name : {"Report", "Review"}) {
          TLibOlTask t(sc_.session());
          ComPtr<IMessage> m;
          t.CreateInFolder(tasks_.get(), m);
          t.SetTitle(name);
          t.Save(KEEP_OPEN_READWRITE);
          items_.push_back({m, name, kTasks});
        }
        break;
      case Path::Appointments: {
        // A weekly series with one modified occurrence, and a single one.
        TLibOlAppointment a(sc_.session());
        ComPtr<IMessage> series;
        a.CreateInFolder(calendar_.get(), series);
        a.SetTitle("Standup");
        a.CreateRecurrence("weekly");
        // The series runs weekly from 2 March, 9 to 10 UTC, until 31 March. The modified
        // occurrence on 9 March, one week after the start, therefore lies inside it.
        a.SetStartDate(std::to_string(UtcMs(2026, 3, 2, 9)));
        a.SetEndDate(std::to_string(UtcMs(2026, 3, 2, 10)));
        a.SetInterval("1");
        a.SetDays("2");
        a.SetUntil(std::to_string(UtcMs(2026, 3, 31)));
        // Called once the times and the pattern are set, and before the save that stores them.
        a.UpdateRecurrenceOffsets();
        a.Save();
        TLibOlAppointment w(sc_.session());
        w.RecurrenceId = "1";
        w.OccurrenceDateMs = UtcMs(2026, 3, 9);
        // The series is saved first, and the occurrence is attached to a handle from Fresh rather
        // than to the one the series was written through.
        w.Attach(hooked_->Fresh(series.get()).get());
        w.SetTitle("Standup (late)");
        w.SetStartDate(std::to_string(UtcMs(2026, 3, 9, 11)));
        w.SetEndDate(std::to_string(UtcMs(2026, 3, 9, 12)));
        w.Save();
        // Only the series is listed. The occurrence is titled "Standup (late)", which the exact
        // comparison in Count does not take for a second "Standup"; it is checked there by the
        // number of occurrences.
        items_.push_back({series, "Standup", kCalendar});
        TLibOlAppointment single(sc_.session());
        ComPtr<IMessage> m;
        single.CreateInFolder(calendar_.get(), m);
        single.SetTitle("Dentist");
        single.SetStartDate(std::to_string(UtcMs(2026, 3, 3, 8)));
        single.SetEndDate(std::to_string(UtcMs(2026, 3, 3, 9)));
        single.Save();
        items_.push_back({m, "Dentist", kCalendar});
        break;
      }
      case Path::Folders:
        for (const char* name : {"Beta", "Gamma"}) {
          auto f = cvtest::CreateSubfolder(contacts_.get(), name);
          cvtest::PutStr(f.get(), PR_CONTAINER_CLASS, "IPF.Contact");
          folders_made_.push_back({f, name});
        }
        break;
      case Path::Attachments: {
        // Added on the server first, because its id is needed for the item's list of attachments
        // below.
        old_ = sc_.state().AddAttachment(
            {.module = cvtest::kModuleTask, .target = kTask, .name = "old.txt", .data = "old"});
        ComPtr<IMessage> item;
        tasks_->CreateMessage(nullptr, 0, item.put());
        cvtest::PutStr(item.get(), PR_MESSAGE_CLASS, "IPM.Task");
        cvtest::PutStr(item.get(), PR_SUBJECT, "Shared task");
        // Ties the local item to the task already on the server, so only its attachments differ.
        set_named_string(item.get(), NamedProps::kObjectId, std::to_string(kTask));
        ULONG num = 0;
        cvtest::AddFileAttachment(item.get(), "new.txt", {'n', 'e', 'w'}, &num);
        // The list names old.txt, which the item does not hold: that is the deletion. It holds
        // new.txt, which the list does not name: that is the upload.
        WriteListedAttachmentIds(item.get(), {std::to_string(old_)});
        item->SaveChanges(KEEP_OPEN_READWRITE);
        // Read after the save, since a new MAPI message may have no entry id before it.
        auto eid = cvtest::EntryIdOf(item.get());
        task_entry_ = TEntryId(eid.begin(), eid.end());
        break;
      }
    }
    cvtest::HookedStore::Settle();
    // The store's notifications of folders are left out of the scenario;
    // the new folders are queued as the advise sink queues them.
    for (auto& [folder, title] : folders_made_) {
      auto eid = cvtest::EntryIdOf(folder.get());
      FolderChangeQueue.Add(TEntryId(eid.begin(), eid.end()));
    }
  }

  // One wake of the path's worker.
  void Run() {
    switch (path_) {
      case Path::Folders:
        folders_->RunOneCycle();
        break;
      case Path::Attachments:
        // What the dispatcher would have taken: the item's own changes and
        // the echoes of the sender's writes.
        cvtest::HookedStore::Settle();
        // Emptied only after Settle, so that notifications still on their way are caught as well.
        MessageChangeQueue.TakeAll();
        bypass_messages.Clear();
        // Queued on the first wake only. In the later wakes the sender itself must have kept the
        // item for another try, which is part of what is tested.
        if (!queued_) AttachmentSendQueue.Add(task_entry_);
        queued_ = true;
        attachments_->RunOneCycle();
        break;
      default:
        cvtest::DispatchOnce(sc_, *dispatcher_, [](const std::string&) { return false; });
        break;
    }
    // Lets the notifications of this wake arrive before the next wake or the count.
    cvplatform::mapi::WaitForNotifications();
  }

  Counts Count() {
    Counts c;
    // Alerts are recognised by this text, so a change of the wording in the engine shows up here
    // as a missing alert.
    for (const std::string& line : AlertList.Lines())
      if (line.find("Failed to send") != std::string::npos) ++c.alerts;
    if (path_ == Path::Attachments) {
      // The refused upload stays where it was; its deletion went through.
      int copies = 0;
      std::string server_id;
      bool old_left = false;
      for (const auto& a : sc_.state().AttachmentsOf(kTask)) {
        if (a.name == "new.txt") {
          ++copies;
          // With several copies this keeps the id of the last one, so it is compared below only
          // when there is a single copy.
          server_id = std::to_string(a.id);
        }
        if (a.id == old_) old_left = true;
      }
      // Two losses are possible: with new.txt missing and old.txt still there, the sum is 2.
      c.lost += (copies == 0) + old_left;
      c.doubled += copies > 1 ? copies - 1 : 0;
      ComPtr<IMessage> item = open_store_message(sc_.store(), task_entry_);
      ComPtr<IAttach> attach;
      std::string local_id;
      // new.txt is the item's only attachment, hence number 0. If it cannot be opened, the id
      // stays empty and counts as wrong once the server has a copy.
      if (item && SUCCEEDED(item->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, attach.put())))
        get_named_string(attach.get(), NamedProps::kAttachmentObjectId, local_id);
      // With several copies any id will do, as the surplus is already counted as doubled.
      if (copies > 0) c.wrong += local_id.empty() || (copies == 1 && local_id != server_id);
      return c;
    }
    if (path_ == Path::Folders) {
      for (auto& [folder, title] : folders_made_) {
        int n = 0;
        for (const auto& f : sc_.state().Folders())
          if (f.title == title) ++n;
        std::string id;
        get_named_string(folder.get(), NamedProps::kObjectId, id);
        Tally(c, n, id, [&](int64_t i) { return sc_.state().Folder(i) && sc_.state().Folder(i)->title == title; });
      }
      return c;
    }
    for (auto& item : items_) {
      int n = 0;
      // Only the expected folder is searched, so an object that landed in another one counts as
      // lost.
      for (const auto& o : sc_.state().Objects(item.folder))
        if (o.Field("title") == item.title || o.Field("last_name") == item.title ||
            o.Field("displayname") == item.title)
          ++n;
      std::string id;
      // The id is read from a fresh handle, because the kept one was opened before the worker
      // wrote to the item.
      if (auto fresh = hooked_->Fresh(item.message.get())) get_named_string(fresh.get(), NamedProps::kObjectId, id);
      Tally(c, n, id, [&](int64_t i) {
        auto o = sc_.state().Object(i);
        return o && (o->Field("title") == item.title || o->Field("last_name") == item.title ||
                     o->Field("displayname") == item.title);
      });
      // Anything but one occurrence counts as lost, whether none or two. A series without an id is
      // left to Tally.
      if (item.title == "Standup" && !id.empty() && sc_.state().Occurrences(std::stoll(id)).size() != 1) ++c.lost;
    }
    return c;
  }

  cvtest::Scenario& sc() { return sc_; }

 private:
  // A refused creation is on the server nowhere and has no id: not lost.
  static void Tally(Counts& c, int n, const std::string& id, const std::function<bool(int64_t)>& names_it) {
    if (n == 0) {
      // Refusals are counted here too; the test takes them off afterwards.
      ++c.lost;
      // An id with no object behind it is an error of its own: such an item adds 1 to lost and 1
      // to wrong.
      if (!id.empty()) ++c.wrong;
      return;
    }
    // Three copies on the server add 2.
    c.doubled += n - 1;
    // The order matters: the text is converted only once it is known to be a decimal number. An id
    // that names another object is as wrong as none.
    if (id.empty() || !IsDecimalId(id) || !names_it(std::stoll(id))) ++c.wrong;
  }

  struct Item {
    ComPtr<IMessage> message;
    std::string title;
    int64_t folder;
  };
  Path path_;
  // Declared before everything that uses it, so it is built earlier and destroyed later than the
  // workers, the store and the messages.
  cvtest::Scenario sc_;
  ComPtr<IMAPIFolder> contacts_, tasks_, calendar_;
  std::unique_ptr<cvtest::HookedStore> hooked_;
  std::unique_ptr<cvtest::CycleRunner<Threadmessages>> dispatcher_;
  std::unique_ptr<cvtest::CycleRunner<Threadfolders_send>> folders_;
  std::unique_ptr<cvtest::CycleRunner<ThreadsendingAttachments>> attachments_;
  std::vector<Item> items_;
  std::vector<std::pair<ComPtr<IMAPIFolder>, std::string>> folders_made_;
  TEntryId task_entry_;
  int64_t old_ = 0;
  bool queued_ = false;
};

// The fault strikes once, so a later attempt at the same request can get through.
cvtest::Fault FaultOf(cvtest::FaultKind kind, const std::string& method, const std::string& path, int status = 500) {
  return {.kind = kind, .status = status, .method = method, .path = path, .times = 1};
}

TEST(FaultTable, EveryChangeArrivesOnceWithItsIdAfterEveryFault) {
  using K = cvtest::FaultKind;
  auto simple = [](K kind, int status = 500) {
    // Captured by copy, as the function is called long after simple has returned.
    return [=](cvtest::Scenario& sc, const std::string& method, const std::string& path, const std::string&) {
      sc.server().AddFault(FaultOf(kind, method, path, status));
    };
  };
  const std::vector<Knob> knobs = {
      {"status 500", simple(K::Status)},
      {"status 401", simple(K::Status, 401)},
      {"500 after carrying out", simple(K::StatusAfter)},
      {"lost answer", simple(K::LoseAnswer)},
      {"stall", simple(K::Stall)},
      {"drop at start", simple(K::Drop)},
      {"cut mid-answer", simple(K::Truncate, 207)},
      {"malformed", simple(K::Malformed)},
      {"element left out",
       [](cvtest::Scenario& sc, const std::string& method, const std::string& path, const std::string&) {
         cvtest::Fault f = FaultOf(K::OmitElement, method, path);
         f.element = "D:href";
         sc.server().AddFault(f);
       }},
      {"responses reversed", simple(K::ReorderResponses)},
      {"responses shuffled", simple(K::ShuffleResponses)},
      {"refused set",
       [](cvtest::Scenario& sc, const std::string&, const std::string&, const std::string& servlet) {
         // Refuses one set of the servlet, which is why a refusal case expects one alert although
         // most paths send two changes.
         sc.sim().RefuseNextSets(servlet, 1, "409", "Refused");
       },
       true},
      {"empty 207", simple(K::EmptyMultistatus)},
  };
  const Path paths[] = {Path::Contacts, Path::Lists,   Path::Tasks,
                        Path::Appointments, Path::Folders, Path::Attachments};
  // Shortened so that the stall cases do not wait out the usual time. The setting is shared by the
  // process and is put back after the loops.
  cvplatform::inet::SetStallTimeout(1s);
  std::string table = "knob | path | lost | doubled | wrong ids | refusal alerts\n";
  for (const Knob& knob : knobs) {
    for (Path path : paths) {
      SCOPED_TRACE(std::string(knob.name) + " / " + NameOf(path));
      World w(path);
      ASSERT_TRUE(w.Start());
      w.Change();
      // Arranged after the changes and right before the first wake, so that the requests of that
      // wake meet it.
      knob.apply(w.sc(), w.Method(), w.RequestPath(), w.Servlet());
      w.Run();
      // Removes a fault that no request has used up, so that it cannot strike during the recovery.
      w.sc().server().ClearFaults();
      for (int i = 0; i < 6; ++i) {
        // Time moves before each wake, so that a retry put off after the failure can fall due.
        w.sc().Advance(600'000);
        w.Run();
      }
      Counts c = w.Count();
      // A refused creation is on the server nowhere: not lost.
      if (knob.refusal && c.lost > 0 && c.alerts > 0) c.lost -= std::min(c.lost, c.alerts);
      table += std::string(knob.name) + " | " + NameOf(path) + " | " + std::to_string(c.lost) + " | " +
               std::to_string(c.doubled) + " | " + std::to_string(c.wrong) + " | " + std::to_string(c.alerts) + "\n";
      // Does not end the test on a mismatch, so the remaining cases still run and the table is
      // complete.
      EXPECT_EQ(c, (Counts{.alerts = knob.refusal ? 1 : 0}))
          << "lost " << c.lost << ", doubled " << c.doubled << ", wrong ids " << c.wrong << ", alerts " << c.alerts;
    }
  }
  cvplatform::inet::SetStallTimeout(120s);
  std::printf("%s", table.c_str());
}

}  // namespace
