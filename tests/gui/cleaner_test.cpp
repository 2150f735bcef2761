// CVPurge on stores that hold synchronised folders and items next to the
// user's own: what goes, what stays, the profile run and its failures.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include <set>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_debugging.h"
#include "core/mapi/Unit_Mapi.h"
#include "fake_application.h"
#include "platform/i18n/i18n.h"
#include "qt_app.h"
#include "server/seed.h"
#include "server/servlets.h"
#include "support/host_script.h"
#include "support/live_host.h"
#include "support/process.h"
#include "support/scenario.h"
#include "support/store_fixture.h"
#include "support/temp_home.h"
#include "support/temp_runtime_dir.h"
#include "sync/Unit_Folders.h"
#include "sync/Unit_groupuser.h"
#include "sync/thread_folder_element_retrieve.h"
#include "tools/cleaner/Unit_Main_CVPurge.h"
#include "vocabulary/vocabulary.h"

namespace fs = std::filesystem;
using cvtest::CreateSavedMessage;
using cvtest::CreateSubfolder;

namespace {

constexpr const char* kFolderProps[] = {"objectid", "parentid", "permissions", "name", "owner", "type", "lastsync"};

void SetNamed(IMAPIProp* obj, const char* name, const std::string& value) {
  ASSERT_EQ(set_named_string(obj, name, value), S_OK);
}

// A folder of the synchronisation: container class and the folder properties.
ComPtr<IMAPIFolder> SyncedFolder(IMAPIFolder* parent, const std::string& name, const std::string& objectid,
                                 const char* container_class = "IPF.Contact") {
  auto f = CreateSubfolder(parent, name);
  EXPECT_TRUE(f);
  if (!f) return f;
  if (container_class) {
    EXPECT_EQ(cvtest::PutStr(f.get(), PR_CONTAINER_CLASS, container_class), S_OK);
  }
  if (!objectid.empty()) {
    for (const char* p : kFolderProps) {
      EXPECT_EQ(set_named_string(f.get(), p, p == std::string("objectid") ? objectid : "x"), S_OK);
    }
  }
  return f;
}

// A saved message; synchronised when it has an objectid.
void Item(IMAPIFolder* folder, const std::string& subject, const std::string& objectid = "") {
  auto m = CreateSavedMessage(folder, subject);
  ASSERT_TRUE(m);
  if (!objectid.empty()) {
    SetNamed(m.get(), "objectid", objectid);
    ASSERT_EQ(m->SaveChanges(0), S_OK);
  }
}

std::vector<std::string> Subjects(IMAPIFolder* folder) {
  std::vector<std::string> out;
  ComPtr<IMAPITable> table;
  if (FAILED(folder->GetContentsTable(0, table.put()))) return out;
  auto rows = cvtest::AllRows(table.get(), {PR_SUBJECT});
  for (ULONG i = 0; i < rows.size(); ++i) out.emplace_back(rows[i].lpProps[0].Value.lpszA);
  return out;
}

std::vector<std::string> Subfolders(IMAPIFolder* folder) {
  std::vector<std::string> out;
  ComPtr<IMAPITable> table;
  if (FAILED(folder->GetHierarchyTable(0, table.put()))) return out;
  auto rows = cvtest::AllRows(table.get(), {PR_DISPLAY_NAME});
  for (ULONG i = 0; i < rows.size(); ++i) out.emplace_back(rows[i].lpProps[0].Value.lpszA);
  return out;
}

ComPtr<IMAPIFolder> Child(IMAPIFolder* parent, const std::string& name) {
  ComPtr<IMAPIFolder> f;
  find_subfolder_by_name(parent, f, name);
  return f;
}

bool HasAnyFolderProp(IMAPIProp* obj) {
  for (const char* p : kFolderProps) {
    std::string v;
    if (get_named_string(obj, p, v) && !v.empty()) return true;
  }
  return false;
}

// A form whose logon fails for one profile name.
class TestForm : public cvpurge::TForm1 {
 public:
  std::string refuse;

 protected:
  HRESULT LogonProfile(const std::string& profile, ComPtr<IMAPISession>& session) override {
    if (profile == refuse) return MAPI_E_LOGON_FAILED;
    return TForm1::LogonProfile(profile, session);
  }
};

class Cleaner : public cvtest::StoreFixture {
 protected:
  void SetUp() override {
    cvtest::QtApp();
    StoreFixture::SetUp();
  }
  ComPtr<IMAPIFolder> Ipm() { return env().Special(PR_IPM_SUBTREE_ENTRYID); }
};

TEST_F(Cleaner, RemovesWhatTheSynchronisationLeftAndKeepsTheUsersOwn) {
  auto ipm = Ipm();
  ASSERT_TRUE(ipm);
  for (const char* p : kFolderProps) SetNamed(ipm.get(), p, "1");
  auto contacts = env().Special(PR_IPM_CONTACT_ENTRYID);
  auto tasks = env().Special(PR_IPM_TASK_ENTRYID);
  auto calendar = env().Special(PR_IPM_APPOINTMENT_ENTRYID);
  for (auto* f : {contacts.get(), tasks.get(), calendar.get()}) {
    for (const char* p : kFolderProps) SetNamed(f, p, "7");
  }
  Item(contacts.get(), "synced contact", "101");
  Item(contacts.get(), "own contact");
  Item(tasks.get(), "synced task", "102");
  Item(calendar.get(), "own appointment");

  auto team = SyncedFolder(ipm.get(), "Team", "20");
  Item(team.get(), "team contact", "103");
  SyncedFolder(team.get(), "Team sub", "24");
  // A synchronised folder that still holds an item of the user's stays with it.
  auto mixed = SyncedFolder(ipm.get(), "Mixed", "21");
  Item(mixed.get(), "mixed synced", "104");
  Item(mixed.get(), "mixed own");
  // A user folder holding a synchronised subfolder keeps its own items.
  auto mine = SyncedFolder(ipm.get(), "Mine", "", "IPF.Note");
  Item(mine.get(), "mine own");
  SyncedFolder(mine.get(), "Mine synced", "22");
  // The add-in's system folders go, with what is below them.
  auto system = SyncedFolder(ipm.get(), "CV System Folders", "", "IPF.Note");
  SyncedFolder(system.get(), "CV Global Addressbook", "", "IPF.Contact");
  // Without a container class a folder is neither cleaned nor walked.
  auto noclass = SyncedFolder(ipm.get(), "No class", "23", nullptr);
  SyncedFolder(noclass.get(), "Below no class", "25");
  // Deleted Items is never walked.
  auto wastebasket = env().Special(PR_IPM_WASTEBASKET_ENTRYID);
  SyncedFolder(wastebasket.get(), "Deleted synced", "26");
  team.reset();
  mixed.reset();
  mine.reset();
  system.reset();
  noclass.reset();

  cvtest::FakeApplication app;
  TestForm form;
  form.FormActivate();
  EXPECT_EQ(form.ExitCode(), 0);
  EXPECT_TRUE(app.boxes.empty());
  EXPECT_EQ(form.ProgressBar1->maximum(), 1);
  EXPECT_EQ(form.ProgressBar1->value(), 1);
  EXPECT_EQ(form.PanelText(0), "cvtest");
  EXPECT_EQ(form.PanelText(1), "MAPILogonEx");

  ipm = Ipm();
  EXPECT_FALSE(HasAnyFolderProp(ipm.get()));
  for (ULONG tag : {PR_IPM_CONTACT_ENTRYID, PR_IPM_TASK_ENTRYID, PR_IPM_APPOINTMENT_ENTRYID}) {
    auto f = env().Special(tag);
    ASSERT_TRUE(f);
    EXPECT_FALSE(HasAnyFolderProp(f.get()));
  }
  EXPECT_EQ(Subjects(env().Special(PR_IPM_CONTACT_ENTRYID).get()), std::vector<std::string>{"own contact"});
  EXPECT_TRUE(Subjects(env().Special(PR_IPM_TASK_ENTRYID).get()).empty());
  EXPECT_EQ(Subjects(env().Special(PR_IPM_APPOINTMENT_ENTRYID).get()), std::vector<std::string>{"own appointment"});

  EXPECT_FALSE(Child(ipm.get(), "Team"));
  EXPECT_FALSE(Child(ipm.get(), "CV System Folders"));
  mixed = Child(ipm.get(), "Mixed");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(Subjects(mixed.get()), std::vector<std::string>{"mixed own"});
  // It stays as a folder of the user's: without the synchronisation's properties.
  EXPECT_FALSE(HasAnyFolderProp(mixed.get()));
  mine = Child(ipm.get(), "Mine");
  ASSERT_TRUE(mine);
  EXPECT_EQ(Subjects(mine.get()), std::vector<std::string>{"mine own"});
  EXPECT_TRUE(Subfolders(mine.get()).empty());
  noclass = Child(ipm.get(), "No class");
  ASSERT_TRUE(noclass);
  EXPECT_EQ(Subfolders(noclass.get()), std::vector<std::string>{"Below no class"});
  EXPECT_EQ(Subfolders(env().Special(PR_IPM_WASTEBASKET_ENTRYID).get()), std::vector<std::string>{"Deleted synced"});
}

// A directory entry of the address book: a contact with the directory's uid.
void DirectoryEntry(IMAPIFolder* folder, const std::string& subject, const std::string& uid) {
  auto m = CreateSavedMessage(folder, subject);
  ASSERT_TRUE(m);
  SetNamed(m.get(), "uid", uid);
  ASSERT_EQ(m->SaveChanges(0), S_OK);
}

TEST_F(Cleaner, FoldersOfTheSynchronisationKeepTheUsersFoldersAndItemsWhereTheyAre) {
  auto ipm = Ipm();
  ASSERT_TRUE(ipm);
  // A synchronised folder with a folder of the user's below it (holding a
  // note), a synchronised subfolder and a synchronised item.
  auto projects = SyncedFolder(ipm.get(), "Projects", "30");
  Item(projects.get(), "project contact", "301");
  auto notes = SyncedFolder(projects.get(), "My Notes", "", "IPF.Note");
  Item(notes.get(), "note");
  auto synced_sub = SyncedFolder(projects.get(), "Archive", "31");
  Item(synced_sub.get(), "archived", "311");
  // Deeper: a synchronised folder whose synchronised subfolder holds the
  // user's item.
  auto outer = SyncedFolder(ipm.get(), "Outer", "32");
  auto inner = SyncedFolder(outer.get(), "Inner", "33");
  Item(inner.get(), "inner own");
  Item(inner.get(), "inner synced", "331");
  // The shared root with a shared folder holding an unsent draft, and one
  // holding only synchronised items.
  auto shared = SyncedFolder(ipm.get(), "CV Shared Folders", "3", "IPF.Note");
  auto team = SyncedFolder(shared.get(), "Team", "40");
  Item(team.get(), "draft");
  Item(team.get(), "team synced", "401");
  auto others = SyncedFolder(shared.get(), "Others", "41");
  Item(others.get(), "others synced", "411");
  // The system folders: the directory's entries go, a folder of the user's
  // made in there stays.
  auto system = SyncedFolder(ipm.get(), "CV System Folders", "", "IPF.Note");
  auto book = SyncedFolder(system.get(), "CV Global Addressbook", "", "IPF.Contact");
  DirectoryEntry(book.get(), "Anna Berg", "anna");
  auto kept = SyncedFolder(system.get(), "Kept", "", "IPF.Contact");
  Item(kept.get(), "kept contact");
  for (auto* f : {&projects, &notes, &synced_sub, &outer, &inner, &shared, &team, &others, &system, &book, &kept})
    f->reset();

  cvtest::FakeApplication app;
  TestForm form;
  form.FormActivate();
  EXPECT_TRUE(app.boxes.empty());

  ipm = Ipm();
  // What is left, each folder with its items; none carries the
  // synchronisation's properties.
  struct Left {
    std::vector<std::string> path;
    std::vector<std::string> subfolders, items;
  } cases[] = {
      {{"Projects"}, {"My Notes"}, {}},
      {{"Projects", "My Notes"}, {}, {"note"}},
      {{"Outer"}, {"Inner"}, {}},
      {{"Outer", "Inner"}, {}, {"inner own"}},
      {{"CV Shared Folders"}, {"Team"}, {}},
      {{"CV Shared Folders", "Team"}, {}, {"draft"}},
      {{"CV System Folders"}, {"Kept"}, {}},
      {{"CV System Folders", "Kept"}, {}, {"kept contact"}},
  };
  for (const auto& c : cases) {
    std::string where;
    ComPtr<IMAPIFolder> f = ipm;
    for (const auto& name : c.path) {
      where += "/" + name;
      f = f ? Child(f.get(), name) : f;
    }
    SCOPED_TRACE(where);
    ASSERT_TRUE(f);
    EXPECT_EQ(Subfolders(f.get()), c.subfolders);
    EXPECT_EQ(Subjects(f.get()), c.items);
    EXPECT_FALSE(HasAnyFolderProp(f.get()));
  }
}

TEST_F(Cleaner, TheGermanNameOfTheSystemFoldersCountsToo) {
  auto ipm = Ipm();
  ASSERT_TRUE(ipm);
  auto system = SyncedFolder(ipm.get(), "CV Systemordner", "", "IPF.Note");
  SyncedFolder(system.get(), "CV Globales Adressbuch", "", "IPF.Contact");
  system.reset();
  const char* old = std::getenv("LANG");
  std::string saved = old ? old : "";
  setenv("LANG", "de_DE.UTF-8", 1);
  cvplatform::i18n::Reload();
  {
    cvtest::FakeApplication app;
    TestForm form;
    EXPECT_EQ(form.windowTitle(), "CV Outlook Cleaner");
    EXPECT_TRUE(form.Label1->text().startsWith(QString::fromUtf8("CV Outlook Cleaner löscht alle")));
    form.FormActivate();
    fs::path shots = fs::path(CVLINK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    EXPECT_TRUE(form.grab().save(QString::fromStdString((shots / "cvpurge-de.png").string())));
  }
  if (old) setenv("LANG", saved.c_str(), 1);
  else unsetenv("LANG");
  cvplatform::i18n::Reload();
  EXPECT_FALSE(Child(Ipm().get(), "CV Systemordner"));
}

TEST_F(Cleaner, ASecondProfileThatFailsToLogOnIsReportedAndTheRunGoesOn) {
  {
    ComPtr<IProfAdmin> admin;
    ASSERT_EQ(MAPIAdminProfiles(0, admin.put()), S_OK);
    ASSERT_EQ(admin->CreateProfile(const_cast<LPSTR>("second"), nullptr, 0, 0), S_OK);
  }
  auto ipm = Ipm();
  SyncedFolder(ipm.get(), "Team", "20");
  cvtest::FakeApplication app;
  TestForm form;
  form.refuse = "second";
  form.FormActivate();
  // Activated again (a message box closing): no second run.
  form.FormActivate();
  EXPECT_EQ(app.boxes, std::vector<std::string>{"MAPILogonEX failed on second"});
  EXPECT_EQ(form.ProgressBar1->maximum(), 2);
  EXPECT_EQ(form.ProgressBar1->value(), 2);
  EXPECT_EQ(form.ExitCode(), 0);
  EXPECT_FALSE(Child(Ipm().get(), "Team"));
  fs::path shots = fs::path(CVLINK_BINARY_DIR) / "screenshots";
  fs::create_directories(shots);
  EXPECT_TRUE(form.grab().save(QString::fromStdString((shots / "cvpurge.png").string())));
}

TEST(CleanerProfiles, NoProfileIsFatalWithExitCodeOne) {
  cvtest::QtApp();
  cvtest::TempHome home;
  cvtest::FakeApplication app;
  cvpurge::TForm1 form;
  form.FormActivate();
  EXPECT_EQ(app.boxes, std::vector<std::string>{"You need atleast one profile. Please create one and restart."});
  EXPECT_EQ(app.terminated, 1);
  EXPECT_EQ(form.ExitCode(), 1);
  EXPECT_EQ(form.PanelText(0), "Calling MapiInitialize ...");
}

TEST_F(Cleaner, TheProgramCleansTheDefaultProfileAndEndsByItself) {
  auto ipm = Ipm();
  SyncedFolder(ipm.get(), "Team", "20");
  ipm.reset();
  int status = cvtest::RunProgram({(fs::path(CVLINK_BINARY_DIR) / "tools" / "CVPurge").string()});
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(Child(Ipm().get(), "Team"));
}

// A local folder below the IPM subtree (Deleted Items left out).
struct LocalFolder {
  std::string path, objectid, container_class;
  std::vector<uint8_t> entry_id;
};

void CollectFolders(IMAPIFolder* folder, const std::string& path, const std::vector<uint8_t>& skip,
                    std::vector<LocalFolder>& out) {
  ComPtr<IMAPITable> table;
  if (FAILED(folder->GetHierarchyTable(0, table.put()))) return;
  auto rows = cvtest::AllRows(table.get(), {PR_ENTRYID, PR_DISPLAY_NAME});
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SBinary& eid = rows[i].lpProps[0].Value.bin;
    std::vector<uint8_t> id(eid.lpb, eid.lpb + eid.cb);
    if (id == skip) continue;
    ComPtr<IUnknown> unknown;
    ULONG type = 0;
    if (FAILED(folder->OpenEntry(eid.cb, reinterpret_cast<LPENTRYID>(eid.lpb), nullptr, MAPI_BEST_ACCESS, &type,
                                 unknown.put())))
      continue;
    auto child = unknown.As<IMAPIFolder>(IID_IMAPIFolder);
    if (!child) continue;
    LocalFolder f{path + "/" + rows[i].lpProps[1].Value.lpszA, "", "", id};
    get_named_string(child.get(), "objectid", f.objectid);
    get_string_prop(child.get(), PR_CONTAINER_CLASS, f.container_class);
    out.push_back(f);
    CollectFolders(child.get(), f.path, skip, out);
  }
}

// The subjects of the folder's items that carry an objectid.
std::vector<std::string> SynchronisedItems(IMAPIFolder* folder) {
  std::vector<std::string> out;
  ComPtr<IMAPITable> table;
  if (FAILED(folder->GetContentsTable(0, table.put()))) return out;
  auto rows = cvtest::AllRows(table.get(), {PR_ENTRYID, PR_SUBJECT});
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SBinary& eid = rows[i].lpProps[0].Value.bin;
    ComPtr<IUnknown> unknown;
    ULONG type = 0;
    if (FAILED(folder->OpenEntry(eid.cb, reinterpret_cast<LPENTRYID>(eid.lpb), nullptr, MAPI_BEST_ACCESS, &type,
                                 unknown.put())))
      continue;
    std::string objectid;
    if (get_named_string(unknown.As<IMAPIProp>(IID_IMAPIProp).get(), "objectid", objectid) && !objectid.empty())
      out.emplace_back(rows[i].lpProps[1].Value.lpszA);
  }
  return out;
}

// CVPurge on a store the engine made against the simulated server (the
// realistic seed): the folder tree, the items of every synchronised folder
// and the directory, beside the user's own contact, folder and an item of
// the user's in a synchronised folder. Then the add-in starts again and
// brings back everything the server holds.
class CleanerAfterTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::QtApp();
    ASSERT_TRUE(sc_.ok());
    MapiSession = ComPtr<IMAPISession>::Share(sc_.session());
    SetSplashFactory(nullptr);
  }
  void TearDown() override { MapiSession.reset(); }

  std::vector<LocalFolder> Folders() {
    std::vector<LocalFolder> out;
    CollectFolders(sc_.env().Special(PR_IPM_SUBTREE_ENTRYID).get(), "",
                   cvtest::EntryIdOf(sc_.env().Special(PR_IPM_WASTEBASKET_ENTRYID).get()), out);
    return out;
  }
  std::optional<LocalFolder> Folder(const std::string& path) {
    for (auto& f : Folders())
      if (f.path == path) return f;
    return std::nullopt;
  }

  // One start of the add-in as the hook-in orders its workers: the directory
  // load, the folder tree's first cycle, then every synchronised item folder
  // fetched once (as the user opens each).
  void StartTheAddIn() {
    auto load = sc_.Worker<TGroupUserRetrieve>(sc_.Info(), sc_.Profile());
    load->RunOneCycle();
    auto folders = sc_.Worker<ThreadFolders>(60000, sc_.Info(), sc_.Profile());
    ASSERT_TRUE(folders->RunOneCycle());
    auto retrieval = sc_.Worker<thread_folder_element_retrieve>(sc_.Info(), 3000, sc_.Profile());
    for (const auto& f : Folders()) {
      if (f.objectid.empty() || f.container_class == "IPF.Note") continue;
      SelectedFolderQueue.Add(TEntryId(f.entry_id.begin(), f.entry_id.end()));
    }
    ASSERT_TRUE(retrieval->RunOneCycle());
    MessageChangeQueue.TakeAll();  // the user's own items, for the dispatcher
  }

  // The ids the address book holds against those of the server's directory.
  std::set<std::string> BookIds() {
    std::set<std::string> ids;
    auto f = Folder("/" + cvplatform::i18n::Translate(kSystemFoldersName) + "/" +
                    cvplatform::i18n::Translate(kGlobalAddressbookName));
    if (!f) return ids;
    auto book = sc_.env().OpenFolder(f->entry_id);
    ComPtr<IMAPITable> table;
    if (FAILED(book->GetContentsTable(0, table.put()))) return ids;
    auto rows = cvtest::AllRows(table.get(), {PR_ENTRYID});
    for (ULONG i = 0; i < rows.size(); ++i) {
      const SBinary& eid = rows[i].lpProps[0].Value.bin;
      std::string uid;
      if (auto m = sc_.env().OpenMessage(std::vector<uint8_t>(eid.lpb, eid.lpb + eid.cb)))
        get_named_string(m.get(), "uid", uid);
      ids.insert(uid);
    }
    return ids;
  }
  std::set<std::string> DirectoryIds() {
    std::set<std::string> ids;
    for (const auto& u : sc_.state().Users()) ids.insert(u.uid);
    for (const auto& g : sc_.state().Groups()) ids.insert(g.uid);
    for (const auto& r : sc_.state().Resources()) ids.insert(r.uid);
    for (const auto& g : sc_.state().ResourceGroups()) ids.insert(g.uid);
    return ids;
  }

  cvtest::Scenario sc_;
};

TEST_F(CleanerAfterTheEngine, EverythingSynchronisedGoesTheUsersOwnStaysAndTheNextStartBringsItAllBack) {
  StartTheAddIn();
  // A minute later the server changes; the next start fetches only that, so
  // every stamp of the store lies past the seed's first state.
  sc_.Advance(60000);
  sc_.state().RenameFolder(24, "Projects 2026");
  sc_.state().AddObject({.folder = 23, .kind = cvtest::ObjectKind::Contact,
                         .fields = {{"displayname", "Ink Ltd"}, {"last_name", "Ink Ltd"}}});
  sc_.state().UpdateUser("ben", [](cvtest::DirUser& u) { u.mail = "ben@example.org"; });
  StartTheAddIn();
  ASSERT_THAT(cvtest::CompareAll(sc_.store(), sc_.state(), sc_.User()), testing::IsEmpty());
  ASSERT_EQ(BookIds(), DirectoryIds());
  auto suppliers = Folder("/Contacts/Suppliers");
  ASSERT_TRUE(suppliers && suppliers->objectid == "23");
  ASSERT_FALSE(SynchronisedItems(sc_.env().OpenFolder(suppliers->entry_id).get()).empty());

  // The user's own: a contact in the default contacts, a folder with a note,
  // and a contact in a synchronised folder.
  auto contacts = sc_.env().Special(PR_IPM_CONTACT_ENTRYID);
  CreateSavedMessage(contacts.get(), "Own contact");
  auto notes = CreateSubfolder(sc_.env().Special(PR_IPM_SUBTREE_ENTRYID).get(), "My notes");
  ASSERT_TRUE(notes);
  ASSERT_EQ(cvtest::PutStr(notes.get(), PR_CONTAINER_CLASS, "IPF.Note"), S_OK);
  CreateSavedMessage(notes.get(), "Own note");
  CreateSavedMessage(sc_.env().OpenFolder(suppliers->entry_id).get(), "Own supplier");
  notes.reset();

  {
    cvtest::FakeApplication app;
    TestForm form;
    form.FormActivate();
    EXPECT_EQ(form.ExitCode(), 0);
    EXPECT_TRUE(app.boxes.empty());
  }

  // No synchronised item or folder is left: the one that holds the user's
  // contact stays as a folder of the user's; the system folders are gone;
  // the user's own stay.
  EXPECT_FALSE(HasAnyFolderProp(sc_.env().Special(PR_IPM_SUBTREE_ENTRYID).get()));
  for (ULONG tag : {PR_IPM_CONTACT_ENTRYID, PR_IPM_TASK_ENTRYID, PR_IPM_APPOINTMENT_ENTRYID}) {
    auto f = sc_.env().Special(tag);
    EXPECT_FALSE(HasAnyFolderProp(f.get()));
    EXPECT_THAT(SynchronisedItems(f.get()), testing::IsEmpty());
  }
  EXPECT_EQ(Subjects(sc_.env().Special(PR_IPM_CONTACT_ENTRYID).get()), std::vector<std::string>{"Own contact"});
  std::vector<std::string> left;
  for (const auto& f : Folders())
    if (!f.objectid.empty()) left.push_back(f.path);
  EXPECT_THAT(left, testing::IsEmpty());
  EXPECT_TRUE(Folder("/Contacts/Suppliers"));
  EXPECT_EQ(Subjects(sc_.env().OpenFolder(suppliers->entry_id).get()), std::vector<std::string>{"Own supplier"});
  EXPECT_FALSE(Folder("/" + cvplatform::i18n::Translate(kSystemFoldersName)));
  auto mine = Folder("/My notes");
  ASSERT_TRUE(mine);
  EXPECT_EQ(Subjects(sc_.env().OpenFolder(mine->entry_id).get()), std::vector<std::string>{"Own note"});

  // The add-in started again: a full sync, and the user's own still there.
  // The user's own items have no objectid yet: the dispatcher sends them.
  // The kept "Suppliers" is the user's now, and its name is taken: the
  // server's folder of that name does not come back beside it.
  sc_.Advance(5000);
  StartTheAddIn();
  EXPECT_THAT(cvtest::CompareAll(sc_.store(), sc_.state(), sc_.User()),
              testing::UnorderedElementsAre("folder 21: item \"Own contact\" has no objectid",
                                            "folder 23 \"Suppliers\": missing in the store",
                                            "folder 23: missing in the store"));
  EXPECT_EQ(BookIds(), DirectoryIds());
  auto own = Subjects(sc_.env().Special(PR_IPM_CONTACT_ENTRYID).get());
  EXPECT_NE(std::find(own.begin(), own.end(), "Own contact"), own.end());
  own = Subjects(sc_.env().OpenFolder(suppliers->entry_id).get());
  EXPECT_NE(std::find(own.begin(), own.end(), "Own supplier"), own.end());
  EXPECT_EQ(Subjects(sc_.env().OpenFolder(mine->entry_id).get()), std::vector<std::string>{"Own note"});
}

}  // namespace

namespace {

// The real programs one after the other, as a user runs them: the host with
// the add-in syncs the demo seed; the user then makes folders and items of
// their own below synchronised folders, in a shared folder and at the top
// (with the add-in not running, so that nothing of theirs reaches the
// server); CVPurge runs; cvstore shows what the store holds.
class CleanerLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(cvtest::HostProgram()) || !fs::exists(Cvstore())) GTEST_SKIP() << "cvhost or cvstore is not built";
    cvtest::SeedDemo(sim_.state());
    sim_.state().UseRealClock();
  }
  static fs::path Cvstore() { return fs::path(CVLINK_BINARY_DIR) / "devtools" / "cvstore" / "cvstore"; }
  // What cvstore prints about the default profile: folders and items with
  // every property.
  std::string Store() {
    const fs::path log = home_.dir() / ("cvstore-" + std::to_string(++dumps_) + ".txt");
    EXPECT_EQ(cvtest::RunProgram({Cvstore().string()}, log.string()), 0);
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  cvtest::TempHome home_;
  cvtest::TempRuntimeDir run_;
  cvtest::SimulatedServer sim_;
  int dumps_ = 0;
};

TEST_F(CleanerLive, TheUsersDataStaysAndEverySynchronisedItemAndFolderGoes) {
  {
    cvtest::LiveHost host;
    ASSERT_TRUE(host.Running());
    std::string out = host.Run("machine-setting cvip " + sim_.BaseUrl() +
                               "\nmachine-setting useproxy n\n"
                               "answer Edit2=anna Edit3=secret OK\n"
                               "start\nexplorer\nwait-idle 60000\n");
    ASSERT_TRUE(cvtest::HostSaid(out, "wait-idle: idle")) << out;
    out = host.VisitAllFolders();
    ASSERT_TRUE(cvtest::HostSaid(out, "wait-idle: idle")) << out;
    ASSERT_EQ(host.Finish(), 0) << host.Output();
  }
  const std::string before = Store();
  ASSERT_NE(before.find("objectid"), std::string::npos) << before;
  ASSERT_NE(before.find("CV Shared Folders"), std::string::npos) << before;
  // The user's own, made with the add-in not loaded.
  std::string out = cvtest::RunHost(home_.dir(),
                                    "create-folder Contacts/Suppliers \"My Notes\"\n"
                                    "create \"Contacts/Suppliers/My Notes\" IPM.Note \"Note below a synchronised folder\"\n"
                                    "create \"CV Shared Folders/Ben Okafor - Team Contacts\" IPM.Contact \"Unsent draft\"\n"
                                    "create-folder / Projects2 IPF.Note\n"
                                    "create Projects2 IPM.Note \"Own note\"\n"
                                    "quit\n");
  ASSERT_FALSE(cvtest::HostSaid(out, "unknown command")) << out;

  ASSERT_EQ(cvtest::RunProgram({(fs::path(CVLINK_BINARY_DIR) / "tools" / "CVPurge").string()}), 0);

  const std::string after = Store();
  EXPECT_EQ(after.find("objectid"), std::string::npos) << after;
  EXPECT_EQ(after.find("lastsync"), std::string::npos) << after;
  for (const char* own : {"Note below a synchronised folder", "Unsent draft", "Own note", "My Notes", "Projects2"})
    EXPECT_NE(after.find(own), std::string::npos) << own << "\n" << after;
  EXPECT_EQ(after.find("CV Global Addressbook"), std::string::npos) << after;
}

}  // namespace
