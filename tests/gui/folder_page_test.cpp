// The folder permissions page on the host's folder property sheet, through
// the real host and add-in against the simulated server with the realistic
// seed: which folders get the page, an administrator's change reaching the
// server through the folder sender, the read-only page of everybody else.
#include <gtest/gtest.h>

#include <filesystem>

#include <QComboBox>
#include <QTableWidget>
#include <QWidget>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "extension/TOutlookExt.h"
#include "extension/Unit_folderTab.h"
#include "platform/host/callback.h"
#include "platform/ui/application.h"
#include "qt_app.h"
#include "server/groupware_server.h"
#include "screenshots.h"
#include "support/host_script.h"
#include "support/scenario.h"
#include "support/scoped_env.h"
#include "support/store_fixture.h"
#include "support/temp_runtime_dir.h"
#include "sync/Unit_Folders.h"
#include "sync/Unit_folders_send.h"

namespace fs = std::filesystem;
using cvtest::HostSaid;
using cvtest::Shots;
using cvtest::HostSaidInOrder;

namespace {

// The seed's folder ids.
constexpr int64_t kTeamContacts = 33;
constexpr int64_t kCompanyEvents = 40;

// Until the first folder pass has put the server's tree into the store.
const std::string kTreeFetched = "await \"- Returned from parsing.\"\n";

// Shows the folder and waits until the folder sender has dropped the echoes
// of the add-in's own writes to it: the folder pass's, then the fetch's that
// showing the folder starts. The folder sender's next body is then the one
// that carries the page's change.
std::string ShowFolderAtRest(const std::string& name) {
  const std::string echo = "await \"[sfld] Subject=\\\"" + name + "\\\" bypass it.\"\n";
  return echo + "folder \"" + name + "\"\nawait \"[rmsg] Cycle done.\"\n" + echo;
}

std::string Permissions(const cvtest::ServerFolder& f) {
  std::string text;
  for (const auto& p : f.permissions)
    text += p.kind + ":" + std::to_string(p.folder) + ":" + std::to_string(p.read) + ":" + std::to_string(p.write) +
            ":" + std::to_string(p.del) + ":" + p.entity + "#";
  return text;
}

// The permission text of a folder of the store by its path of display names.
std::string StoredPermissions(IMsgStore* store, std::initializer_list<std::string> path) {
  ComPtr<IMAPIFolder> folder = open_ipm_subtree(store);
  for (const auto& name : path) {
    ComPtr<IMAPIFolder> next;
    if (!folder || !find_subfolder_by_name(folder.get(), next, name)) return "<no folder " + name + ">";
    folder = next;
  }
  return get_named_text(folder.get(), NamedProps::kPermissions);
}

class FolderPage : public ::testing::Test {
 protected:
  std::string Run(cvtest::Scenario& sc, const std::string& script, const std::string& env = "") {
    return cvtest::RunHost(sc.env().home().dir(), script, env);
  }
  cvtest::TempRuntimeDir run_;
};

TEST_F(FolderPage, AnAdministratorsChangeReachesTheServerThroughTheFolderSender) {
  cvtest::Scenario sc({.user = "ben"});
  ASSERT_TRUE(sc.ok());
  const fs::path english = Shots() / "folder-permissions.png", german = Shots() / "folder-permissions-de.png",
                 adding = Shots() / "folder-permissions-add.png";
  for (const auto& shot : {english, german, adding}) fs::remove(shot);
  std::string out = Run(sc, "trace\nstart\nexplorer\n" + kTreeFetched + ShowFolderAtRest("Team Contacts") +
                                // Anna's share becomes level 5; the group staff is added.
                                "answer list=ValueListEditor1 \"pick=ValueListEditor1:Anna Berg\" "
                                "\"pick=ComboBox1:Level 5\" click=Button2 list=ListBox1 "
                                "\"pick=ListBox1:staff (group)\" click=Button1 shot=" +
                                adding.string() + " click=Button4 "
                                "\"pick=ValueListEditor1:Anna Berg\" shot=" +
                                english.string() + " list=ValueListEditor1 list=Panel1 list=GroupBox1 OK\n"
                                "properties\n"
                                "await \"[sfld] Response=\"\nquit\n");
  EXPECT_TRUE(HostSaidInOrder(
      out, {"> properties", "property pages offered: 1", "GetPages result=0x00000000 count=1", "dialog tab \"Share\"",
            "control ValueListEditor1 row 0 \"Ben Okafor\" \"Custom\"",
            "control ValueListEditor1 row 1 \"Anna Berg\" \"Custom\"", "answer pick ComboBox1=Level 5",
            "answer click Button2", "control ListBox1 list items=4", "control ListBox1 item 0 \"Carla Jansen\"",
            "control ListBox1 item 1 \"Mail Admin\"", "control ListBox1 item 2 \"sales (group)\"",
            "control ListBox1 item 3 \"staff (group)\"", "answer click Button4",
            "control ValueListEditor1 row 1 \"Anna Berg\" \"Level 5\"",
            "control ValueListEditor1 row 2 \"staff (group)\" \"None\"", "control Panel1 label \" share_user\"",
            "control ComboBox1 combo \"Level 5\" enabled=1", "control CheckBox7 check \"Read &own items\" checked=1",
            "control CheckBox3 check \"Create &subfolders\" checked=1", "control RadioGroup1/Own radio \"Own\" checked=1",
            "answer: OK", "page 1 applied: 0", "debug: [sfld] Response=207", "> quit"}))
      << out;
  for (const auto& shot : {english, adding}) EXPECT_TRUE(HostSaid(out, "screenshot saved " + shot.string())) << out;

  // The folder sender's body carries the new entries, in order.
  std::string body;
  for (const auto& r : sc.server().Requests())
    if (r.method == "PROPPATCH" && r.path.starts_with(cvtest::kFoldersServlet)) body = r.body;
  EXPECT_NE(body.find("<cv:object_id>33</cv:object_id>"), std::string::npos) << body;
  EXPECT_NE(body.find("<cv:permissions><cv:admin_user cv:folderpermission=\"128\" cv:objectreadpermission=\"128\" "
                      "cv:objectwritepermission=\"128\" cv:objectdeletepermission=\"128\">ben</cv:admin_user>"
                      "<cv:share_user cv:folderpermission=\"8\" cv:objectreadpermission=\"4\" "
                      "cv:objectwritepermission=\"2\" cv:objectdeletepermission=\"2\">anna</cv:share_user>"
                      "<cv:share_group cv:folderpermission=\"0\" cv:objectreadpermission=\"0\" "
                      "cv:objectwritepermission=\"0\" cv:objectdeletepermission=\"0\">staff</cv:share_group>"
                      "</cv:permissions>"),
            std::string::npos)
      << body;
  auto folder = sc.state().Folder(kTeamContacts);
  ASSERT_TRUE(folder);
  EXPECT_EQ(Permissions(*folder), "admin_user:128:128:128:128:ben#share_user:8:4:2:2:anna#share_group:0:0:0:0:staff#");
  EXPECT_EQ(StoredPermissions(sc.store(), {"Team Contacts"}),
            "admin_user:128:128:128:128:ben#share_user:8:4:2:2:anna#share_group:0:0:0:0:staff");

  // In German, as the store now holds it.
  // (The directory load that the start begins empties the directory for a
  // moment: the folder pass, which waits for it, comes first.)
  out = Run(sc, "trace\nstart\nexplorer\n" + kTreeFetched + "folder \"Team Contacts\"\n"
                "answer \"pick=ValueListEditor1:Anna Berg\" shot=" + german.string() +
                    " list=ValueListEditor1 Cancel\nproperties\nquit\n",
            "LANG=de_DE.UTF-8");
  EXPECT_TRUE(HostSaidInOrder(out, {"dialog tab \"Freigabe\"", "screenshot saved " + german.string(),
                                    "control ValueListEditor1 row 1 \"Anna Berg\" \"Benutzerdefiniert\"",
                                    "control ValueListEditor1 row 2 \"staff (group)\" \"Benutzerdefiniert\""}))
      << out;
  EXPECT_FALSE(HostSaid(out, "page 1 applied: 0")) << out;
}

TEST_F(FolderPage, OnlySynchronisedPrivateAndPublicFoldersGetThePageAndOthersSeeItReadOnly) {
  cvtest::Scenario sc({.user = "anna"});
  ASSERT_TRUE(sc.ok());
  std::string out = Run(
      sc, "trace\nstart\nexplorer\n" + kTreeFetched +
              // Carla's public calendar: anna is in staff, no administrator.
              "folder \"Company Events\"\n"
              "answer list= click=CheckBox1 \"pick=ComboBox1:Level 7\" click=Button2 click=Button3 "
              "\"pick=ValueListEditor1:staff (group)\" list=GroupBox1 OK\nproperties\n"
              // The folder cannot be had when the page asks for it.
              "answer list=ValueListEditor1 list=Panel1 OK\nproperties gone\n"
              // Anna's own calendar; ben's shared contacts; the public root.
              "folder Projects\nanswer Cancel\nproperties\n"
              "folder \"Ben Okafor - Team Contacts\"\nproperties\n"
              "folder \"CV Public Folders\"\nproperties\nquit\n");
  EXPECT_TRUE(HostSaidInOrder(
      out, {"> folder \"Company Events\"", "GetPages result=0x00000000 count=1", "dialog tab \"Permissions\"",
            "control ValueListEditor1 grid rows=2 current=0 enabled=1", "control ValueListEditor1 row 0 \"Carla Jansen\" \"Custom\"",
            "control ValueListEditor1 row 1 \"staff (group)\" \"Custom\"", "control Button2 button \"A&dd...\" enabled=0",
            "control Button3 button \"Remo&ve\" enabled=0", "control ComboBox1 combo \"Custom\" enabled=0",
            "answer click CheckBox1: not clickable", "answer pick ComboBox1: not usable",
            "answer click Button2: not clickable", "answer click Button3: not clickable",
            "answer pick ValueListEditor1=staff (group)", "control Label3 label", "control ComboBox1 combo \"Custom\" enabled=0",
            "control CheckBox1 check \"&Create items\" checked=1 enabled=0",
            "control CheckBox2 check \"Read all &items\" checked=1 enabled=0",
            "control RadioGroup1/Own radio \"Own\" checked=1 enabled=0", "page 1 applied: 0",
            // The folder gone: an empty page that cannot be edited.
            "> properties gone", "properties: the folder cannot be had any more",
            "control ValueListEditor1 grid rows=0", "control Panel1 label \" \"", "control Button2 button \"A&dd...\" enabled=0",
            "page 1 applied: 0",
            "> folder Projects", "GetPages result=0x00000000 count=1", "dialog tab \"Share\"", "answer: Cancel",
            "> folder \"Ben Okafor - Team Contacts\"", "property pages offered: 1", "GetPages result=0x00000001 count=0",
            "> folder \"CV Public Folders\"", "property pages offered: 1", "GetPages result=0x00000001 count=0",
            "> quit"}))
      << out;
  EXPECT_FALSE(HostSaid(out, "page 2 applied: 0")) << out;
  // Nothing was written: the folder keeps the text the folder pass gave it.
  EXPECT_EQ(StoredPermissions(sc.store(), {"CV Public Folders", "Company Events"}),
            "admin_user:128:128:128:128:carla#group:4:4:2:2:staff");
  for (const auto& r : sc.server().Requests()) EXPECT_NE(r.method, "PROPPATCH") << r.path << "\n" << r.body;
  auto folder = sc.state().Folder(kCompanyEvents);
  ASSERT_TRUE(folder);
  EXPECT_EQ(Permissions(*folder), "admin_user:128:128:128:128:carla#group:4:4:2:2:staff#");
}

TEST_F(FolderPage, AChangeThatMeetsAnEchoOfTheSameFolderIsStillSent) {
  cvtest::QtApp();
  cvtest::Scenario sc({.user = "ben"});
  ASSERT_TRUE(sc.ok());
  // The folder pass writes Team Contacts and leaves the echo key of that write.
  auto folders = sc.Worker<ThreadFolders>(60000, sc.Info(), sc.Profile());
  ASSERT_TRUE(folders->RunOneCycle());
  ComPtr<IMAPIFolder> team;
  ASSERT_TRUE(find_subfolder_by_name(open_ipm_subtree(sc.store()).get(), team, "Team Contacts"));
  const std::string key = get_entryid_hex(team.get());
  ASSERT_TRUE(bypass_folders.Contains(key));

  // The property sheet of that folder, applied after a change on the page.
  ComPtr<cvplatform::host::Callback> callback(new cvplatform::host::Callback({}, 0));
  callback->SetObject(ComPtr<IMsgStore>::Share(sc.store()), ComPtr<IMAPIProp>::Share(team.get()));
  auto* ext = new TOutlookExt();
  OutlookExtInstance = ext;
  ext->FCallback = ComPtr<IExchExtCallback>::Share(callback.get());
  {
    QWidget page;
    const HWND window = cvplatform::ui::HandleOfWidget(&page);
    EXPECT_EQ(FolderPageDlgProc(window, WM_INITDIALOG, 0, 0), 1);
    ASSERT_TRUE(FolderTabForm);
    FolderTabForm->ValueListEditor1->setCurrentCell(1, 0);
    FolderTabForm->ComboBox1->setCurrentIndex(1);
    emit FolderTabForm->ComboBox1->activated(1);
    PSHNOTIFY apply;
    apply.hdr.code = PSN_APPLY;
    EXPECT_EQ(FolderPageDlgProc(window, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&apply)), 0);
    EXPECT_EQ(apply.lResult, PSNRET_NOERROR);
    EXPECT_EQ(FolderPageDlgProc(window, WM_DESTROY, 0, 0), 1);
    EXPECT_FALSE(FolderTabForm);
  }
  ext->Release();
  ExtensionStopped = false;

  // Both notifications reach the folder sender in one pass.
  const std::vector<uint8_t> eid = cvtest::EntryIdOf(team.get());
  for (int i = 0; i < 2; ++i) FolderChangeQueue.Add(TEntryId(eid.begin(), eid.end()));
  auto sender = sc.Worker<Threadfolders_send>(2000, sc.Info(), sc.Profile());
  ASSERT_TRUE(sender->RunOneCycle());
  auto folder = sc.state().Folder(kTeamContacts);
  ASSERT_TRUE(folder);
  EXPECT_EQ(Permissions(*folder), "admin_user:128:128:128:128:ben#share_user:4:0:0:0:anna#");
}

// The page on offer, in each language: only on a folder's property sheet,
// only for a private or public folder that is not the public folders' root,
// with its tab title from the catalogue.
TEST_F(FolderPage, PagesAreOfferedByTheFoldersTypeWithTranslatedTitles) {
  cvtest::QtApp();
  cvtest::StoreEnv env;
  ASSERT_TRUE(env.ok());
  auto* ext = new TOutlookExt();
  struct Context {
    ULONG context, flags, pages;
  } contexts[] = {{EECONTEXT_PROPERTYSHEETS, EEPS_FOLDER, 1}, {EECONTEXT_PROPERTYSHEETS, EEPS_MESSAGE, 0},
                  {EECONTEXT_VIEWER, EEPS_FOLDER, 0}};
  for (const auto& c : contexts) {
    ext->FContext = c.context;
    EXPECT_EQ(ext->GetMaxPageCount(c.flags), c.pages) << c.context << " " << c.flags;
  }
  ext->FContext = EECONTEXT_PROPERTYSHEETS;

  struct Case {
    const char* lang;  // LANG; empty: English
    const char* name;
    const char* type;
    const char* title;  // nullptr: no page
    uintptr_t page_template;
  } cases[] = {
      {"", "Projects", "private", "Share", 101},
      {"", "Company Events", "public", "Permissions", 100},
      {"", "Team", "shared", nullptr, 0},
      {"", "Plain", "", nullptr, 0},
      {"", "CV Public Folders", "public", nullptr, 0},
      {"de_DE.UTF-8", "Projekte", "private", "Freigabe", 101},
      {"de_DE.UTF-8", "Termine", "public", "Berechtigungen", 100},
      {"de_DE.UTF-8", "CV \xC3\x96" "ffentliche Ordner", "public", nullptr, 0},
      // The English root's name is an ordinary folder's in German.
      {"de_DE.UTF-8", "CV Public Folders", "public", "Berechtigungen", 100},
      {"fr_FR.UTF-8", "Projets", "private", "Partage", 101},
      {"fr_FR.UTF-8", "Dossiers publics CV", "public", nullptr, 0},
  };
  auto ipm = env.Special(PR_IPM_SUBTREE_ENTRYID);
  for (const auto& c : cases) {
    cvtest::ScopedLanguage language(*c.lang ? c.lang : nullptr);
    // A name that comes twice is the same folder.
    auto folder = cvtest::CreateSubfolder(ipm.get(), c.name);
    if (!folder) {
      ComPtr<IMAPIFolder> existing;
      ASSERT_TRUE(find_subfolder_by_name(ipm.get(), existing, c.name));
      folder = existing;
    }
    ASSERT_EQ(set_named_string(folder.get(), NamedProps::kType, c.type), S_OK);
    ComPtr<cvplatform::host::Callback> callback(new cvplatform::host::Callback({}, 0));
    callback->SetObject(ComPtr<IMsgStore>::Share(env.store()), ComPtr<IMAPIProp>::Share(folder.get()));
    PROPSHEETPAGE page;
    ULONG count = 7;
    const HRESULT hr = ext->GetPages(callback.get(), EEPS_FOLDER, &page, &count);
    if (!c.title) {
      EXPECT_EQ(hr, S_FALSE) << c.lang << " " << c.name;
      EXPECT_EQ(count, 0u) << c.lang << " " << c.name;
      continue;
    }
    ASSERT_EQ(hr, S_OK) << c.lang << " " << c.name;
    EXPECT_EQ(count, 1u);
    EXPECT_STREQ(page.pszTitle, c.title) << c.lang << " " << c.name;
    EXPECT_EQ(page.pszTemplate, c.page_template) << c.name;
    EXPECT_EQ(page.pfnDlgProc, &FolderPageDlgProc);
    EXPECT_EQ(page.lParam, reinterpret_cast<LPARAM>(ext));
  }
  // A sheet whose callback has no folder gets no page.
  ComPtr<cvplatform::host::Callback> empty(new cvplatform::host::Callback({}, 0));
  PROPSHEETPAGE page;
  ULONG count = 7;
  EXPECT_EQ(ext->GetPages(empty.get(), EEPS_FOLDER, &page, &count), S_FALSE);
  EXPECT_EQ(count, 0u);
  ext->Release();
  ExtensionStopped = false;
}

}  // namespace
