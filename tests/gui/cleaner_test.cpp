// CVPurge on stores that hold synchronised folders and items next to the
// user's own: what goes, what stays, the profile run and its failures.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <cstdlib>
#include <filesystem>

#include "core/mapi/Unit_Mapi.h"
#include "fake_application.h"
#include "platform/i18n/i18n.h"
#include "qt_app.h"
#include "support/process.h"
#include "support/store_fixture.h"
#include "tools/cleaner/Unit_Main_CVPurge.h"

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
  EXPECT_TRUE(HasAnyFolderProp(mixed.get()));  // its own properties stay with it
  mine = Child(ipm.get(), "Mine");
  ASSERT_TRUE(mine);
  EXPECT_EQ(Subjects(mine.get()), std::vector<std::string>{"mine own"});
  EXPECT_TRUE(Subfolders(mine.get()).empty());
  noclass = Child(ipm.get(), "No class");
  ASSERT_TRUE(noclass);
  EXPECT_EQ(Subfolders(noclass.get()), std::vector<std::string>{"Below no class"});
  EXPECT_EQ(Subfolders(env().Special(PR_IPM_WASTEBASKET_ENTRYID).get()), std::vector<std::string>{"Deleted synced"});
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

}  // namespace
