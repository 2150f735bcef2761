// The folder permissions page on the host's folder property sheet, through
// the real host and add-in against the simulated server with the realistic
// seed: which folders get the page, an administrator's change reaching the
// server through the folder sender, the read-only page of everybody else.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/mapi/Unit_Mapi.h"
#include "server/groupware_server.h"
#include "screenshots.h"
#include "support/host_script.h"
#include "support/scenario.h"
#include "support/temp_runtime_dir.h"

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
// showing the folder starts. (A change of the user's that meets an echo of the
// same folder in one pass of the folder sender is dropped with it.)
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
  const fs::path english = Shots() / "folder-permissions.png", german = Shots() / "folder-permissions-de.png";
  fs::remove(english);
  fs::remove(german);
  std::string out = Run(sc, "trace\nstart\nexplorer\n" + kTreeFetched + ShowFolderAtRest("Team Contacts") +
                                // Anna's share becomes level 5; the group staff is added.
                                "answer list=ValueListEditor1 \"pick=ValueListEditor1:Anna Berg\" "
                                "\"pick=ComboBox1:Level 5\" click=Button2 list=ListBox1 "
                                "\"pick=ListBox1:staff (group)\" click=Button1 click=Button4 "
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
  EXPECT_TRUE(HostSaid(out, "screenshot saved " + english.string())) << out;
  EXPECT_TRUE(fs::file_size(english) > 0);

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

}  // namespace
