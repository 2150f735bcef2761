// cvhost with libcvlink.so, driven by scripts, as the demo runs them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/Unit_debugging.h"
#include "platform/ipc/ipc.h"
#include "server/groupware_server.h"
#include "server/seed.h"
#include "server/servlets.h"
#include "support/host_script.h"
#include "support/store_fixture.h"
#include "support/temp_home.h"
#include "support/temp_runtime_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using cvtest::RunHost;
using cvtest::RunHostFile;
const auto Has = cvtest::HostSaid;
const auto InOrder = cvtest::HostSaidInOrder;

// A line that shows the add-in's status box, disabled and 300 wide (which
// entry it shows depends on how far the directory load has come).
bool HasStatusBox(const std::string& out) {
  // The text stops at "index=" so that a box showing entry 0 and one showing entry 2 both count as
  // a match.
  const std::string start = "cvhost: status: bar=\"CV\" index=";
  // A status line that fails the test below does not end the search: it resumes one character
  // further on, so an early "no status box" or a differing box cannot hide a later good one.
  for (size_t at = out.find(start); at != std::string::npos; at = out.find(start, at + 1)) {
    // For a last line without a newline, find yields npos; npos minus at is still larger than the
    // rest of the text, and substr cuts that down to the end of the output.
    std::string line = out.substr(at, out.find('\n', at) - at);
    // The blanks around enabled=0 and the test at the end of the line make both values exact: "
    // width=3000" would not pass for 300.
    if (line.find(" enabled=0 ") != std::string::npos && line.ends_with(" width=300")) return true;
  }
  return false;
}

// Gives each test a fresh home and runtime directory. No test names run_: it works just by being
// alive while the host runs, so it must stay a member even though it looks unused.
class Host : public ::testing::Test {
 protected:
  cvtest::TempHome home_;
  cvtest::TempRuntimeDir run_;
};

TEST_F(Host, StartsTheAddInShowsTheStatusBoxAndShutsItDown) {
  // The window has to exist before the host starts, because the add-in's debug lines are sent to
  // the window with this caption. They wait in it until the test reads them after the host has
  // ended.
  auto viewer = cvplatform::ipc::Window::Create(kDebugViewerCaption);
  ASSERT_TRUE(viewer);
  // The machine settings come before "start", as the dialog shows the server address from them,
  // and the answer comes before it too, since it must be ready when the dialog opens. The line
  // after "quit" proves that the script ends there. TZ decides the zone name expected in the debug
  // lines below.
  std::string out = RunHost(home_.dir(),
                            "machine-setting cvip http://127.0.0.1:9\n"
                            "machine-setting proxypassword secret\n"
                            "answer Edit2=alice Edit3=secret OK\n"
                            "start\n"
                            "explorer\n"
                            "status\n"
                            "explorer   # a second window: no second toolbar\n"
                            "status\n"
                            "folder Inbox\n"
                            "quit\n"
                            "echo never reached\n",
                            "TZ=Europe/Berlin");
  EXPECT_TRUE(Has(out, "dialog: \"CVlink\" (Form_Cred)")) << out;
  EXPECT_TRUE(Has(out, "dialog field Edit1=\"http://127.0.0.1:9\"")) << out;
  // The password given to the dialog is never printed: the echo masks every
  // value an answer fills in, and the filled fields show as the dialog shows them.
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  // The echo writes four asterisks whatever the length: "alice" has five letters and "secret" six,
  // yet both come out as ****. The dialog field further down shows six, one for each letter of
  // "secret".
  EXPECT_TRUE(Has(out, "> answer Edit2=**** Edit3=**** OK")) << out;
  EXPECT_TRUE(Has(out, "> machine-setting proxypassword ****")) << out;
  EXPECT_TRUE(Has(out, "answer field Edit2=\"alice\"")) << out;
  EXPECT_TRUE(Has(out, "answer field Edit3=\"******\"")) << out;
  EXPECT_TRUE(HasStatusBox(out)) << out;
  EXPECT_TRUE(Has(out, "folder: no folder \"Inbox\"")) << out;
  EXPECT_TRUE(Has(out, "released the extension")) << out;
  EXPECT_TRUE(Has(out, "the add-in can be unloaded")) << out;
  EXPECT_FALSE(Has(out, "never reached")) << out;

  // The loop below ends at the first 200 ms without a message. From each message it drops the
  // first 9 characters and the last one, so 30 characters leave 20. A message shorter than 9
  // characters would make substr throw.
  std::vector<std::string> lines;
  while (auto m = viewer->Receive(200ms)) lines.push_back(m->data.substr(9, m->data.size() - 10));
  // The start-up's lines come first; the hook-in's follow.
  ASSERT_GE(lines.size(), 4u);
  // Cuts off the lines that follow the start-up. The size check above must come first, because
  // resize on a shorter list would add empty strings instead, and the comparison would then fail
  // less clearly.
  lines.resize(4);
  EXPECT_EQ(lines, (std::vector<std::string>{"Enable debug logging.", "Here we go! Starting now.",
                                             "Working with timezone: W. Europe Standard Time",
                                             "Working with outlook version: 11.0.5608"}));
}

// The host goes on reading its script after the add-in has asked it to quit, but the explorer
// command opens no window any more, and the add-in still has to be unloadable at the end.
TEST_F(Host, AnOldVersionIsRefusedAndTheHostIsAskedToQuit) {
  std::string out = RunHost(home_.dir(),
                            "setting username alice\nsetting password pw\nsetting cvip http://127.0.0.1:9\n"
                            "version 8.0.1\n"
                            "answer OK\n"
                            "start\n"
                            "explorer\n"
                            "echo after the quit request\n");
  EXPECT_TRUE(Has(out, "message box: \"You need atleast Outlook 2000 with SP3 installed! CVlink will not work.\""))
      << out;
  EXPECT_TRUE(Has(out, "the add-in asked the host to quit")) << out;
  EXPECT_FALSE(Has(out, "explorer 1 opened")) << out;
  EXPECT_TRUE(Has(out, "the add-in can be unloaded")) << out;
}

// User name, password and server are stored beforehand, so the start gets past the credentials
// without an answer in the script and fails at the zone, which TZ sets to a name that does not
// exist.
TEST_F(Host, AnUnknownTimeZoneAsksTheHostToQuit) {
  auto viewer = cvplatform::ipc::Window::Create(kDebugViewerCaption);
  ASSERT_TRUE(viewer);
  std::string out = RunHost(home_.dir(),
                            "setting username alice\nsetting password pw\nsetting cvip http://127.0.0.1:9\n"
                            "start\nexplorer\n",
                            "TZ=Nowhere/Atlantis");
  EXPECT_TRUE(Has(out, "the add-in asked the host to quit")) << out;
  EXPECT_FALSE(Has(out, "explorer 1 opened")) << out;
  std::vector<std::string> lines;
  while (auto m = viewer->Receive(200ms)) lines.push_back(m->data.substr(9, m->data.size() - 10));
  // Calling back() on an empty list is undefined, so the test has to end here if no debug line
  // arrived.
  ASSERT_FALSE(lines.empty());
  // The error must be the last line of all: a start that went on after it, into the hook-in for
  // instance, would have logged more.
  EXPECT_EQ(lines.back(), "Error retrieving Timezone!!!");
}

// The production path of a settings key that cannot be opened: the add-in in
// the host shows its error box, asks the host to quit and ends the process
// with exit code 1 before anything else runs.
TEST_F(Host, ASettingsKeyThatCannotBeOpenedEndsTheHostWithExitCode1) {
  fs::create_directories(home_.dir() / "home");  // $CVLINK_HOME
  std::ofstream(home_.dir() / "home" / "registry") << "not a folder";  // the user's hive cannot be made
  fs::path file = home_.dir() / "script.cvs";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before the host opens it.
  std::ofstream(file) << "start\nexplorer\necho still running\n";
  // Starts at a value that differs from the expected 1, so a status that was never filled in
  // cannot pass.
  int status = -1;
  std::string out = RunHostFile(file, "", "--headless", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(Has(out, "message box: \"Sorry, cant open the registry. Maybe I have no rights to open it ?\""))
      << out;
  // Neither the command as the host echoes it nor the text it would print may appear: the process
  // ends inside "start", and the script is not read any further.
  EXPECT_FALSE(Has(out, "echo still running")) << out;
  EXPECT_FALSE(Has(out, "still running")) << out;
}

// With no stored settings and no answer in the script, the dialog opens and is closed again. The
// host itself carries on: it still runs the explorer and status commands, but the stopped add-in
// puts no box into the window.
TEST_F(Host, ACancelledDialogLeavesTheAddInStopped) {
  std::string out = RunHost(home_.dir(), "start\nexplorer\nstatus\nquit\n");
  EXPECT_TRUE(Has(out, "dialog field Edit1=\"http://\"")) << out;  // no machine key
  EXPECT_TRUE(Has(out, "no answer in the script: dialog closed")) << out;
  EXPECT_TRUE(Has(out, "status: no status box")) << out;
}

// LC_ALL and LC_MESSAGES outrank LANG, so both are emptied; otherwise a value from the environment
// of whoever runs the tests would choose the language. The three runs share one home. Since each
// closes the dialog without an answer, no credentials are stored and the dialog appears again in
// the next run.
TEST_F(Host, TheAddInSpeaksTheLanguageOfLang) {
  std::string out = RunHost(home_.dir(), "start\nquit\n", "LANG=de_DE.UTF-8 LC_ALL= LC_MESSAGES=");
  EXPECT_TRUE(Has(out, "dialog tab \"Authenfizierung\"")) << out;
  out = RunHost(home_.dir(), "start\nquit\n", "LANG=fr_FR.UTF-8 LC_ALL= LC_MESSAGES=");
  EXPECT_TRUE(Has(out, "dialog tab \"Identifiants\"")) << out;
  out = RunHost(home_.dir(), "start\nquit\n", "LANG=C LC_ALL= LC_MESSAGES=");
  EXPECT_TRUE(Has(out, "dialog tab \"Credentials\"")) << out;
}

// The script asks for the status twice, once after a start and an explorer without the application
// object and once after an explorer that has it. The two answers must differ.
TEST_F(Host, WithoutTheApplicationObjectNothingStartsUntilItComes) {
  std::string out = RunHost(home_.dir(),
                            "setting username alice\nsetting password pw\nsetting cvip http://127.0.0.1:9\n"
                            "start noapp\nexplorer noapp\nstatus\nexplorer\nstatus\nquit\n");
  // Only the second explorer window, the first call that yields the
  // application object, starts the add-in and gets the toolbar.
  auto first = out.find("cvhost: status: ");
  ASSERT_NE(first, std::string::npos) << out;
  const std::string none = "cvhost: status: no status box\n";
  // Compares exactly as many characters as the expected line has, from the first status line on,
  // newline included. This pins the first answer to "no status box"; the box that HasStatusBox
  // then finds must come from the second one.
  EXPECT_EQ(out.compare(first, none.size(), none), 0) << out;
  EXPECT_TRUE(HasStatusBox(out)) << out;
}

TEST_F(Host, HooksTheAddInIntoItsDefaultProfileAndPlaysTheMailClientsPart) {
  // Declared ahead of the host run and alive to the end of the test, so the add-in's requests find
  // a server that listens.
  cvtest::GroupwareServer server;
  std::string out = RunHost(home_.dir(),
                            "trace\n"
                            "setting cvip " + server.BaseUrl() + "\n"
                            "setting username user\nsetting password secret\n"
                            "start\nexplorer\nfolder Contacts\nselect\nsubmit IPM.Appointment \"Team meeting\"\n"
                            "dump\nquit\n");
  // A profile of the host's own, with a session the add-in gets.
  EXPECT_TRUE(Has(out, "logged on to the profile \"cvlink\"")) << out;
  // These are the texts of the boxes the hook-in shows when it gets no session or cannot register
  // for changes. Their absence shows that the host supplied both.
  EXPECT_EQ(out.find("Error getting session!"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error on advise!"), std::string::npos) << out;
  // The hook-in runs inside the explorer's Install; its lines come before
  // the host's result.
  EXPECT_TRUE(InOrder(out, {"explorer 1 opened", "debug: Hook in.",
                            "debug: Working with profile \"cvlink\". Preparing registry.",
                            "debug: Retrieve groupuser items.", "debug: Creating Thread 1.",
                            "debug: Creating Thread 2.", "debug: Creating Thread 3.", "debug: Creating Thread 4.",
                            "debug: Creating Thread 5.", "debug: Done with all init configurations.",
                            "Install context=2 result=0x00000000"}))
      << out;
  // The explorer's events, and the submit events in the host's order.
  EXPECT_TRUE(InOrder(out, {"folder \"Contacts\" shown, 0 items", "OnObjectChange called",
                            "select: 0 items of \"Contacts\"", "OnSelectionChange called"}))
      << out;
  // The names are checked before the submit and the message is written before SubmitMessage is
  // called. Writing out " result=" keeps "OnCheckNames" from matching the longer
  // "OnCheckNamesComplete". The extension's results are left open; just the host's own
  // SubmitMessage has to return 0.
  EXPECT_TRUE(InOrder(out, {"Install context=6 ", "OnCheckNames result=", "OnCheckNamesComplete result=",
                            "OnSubmit result=", "OnWrite result=", "OnWriteComplete result=",
                            "SubmitMessage result=0x00000000", "OnSubmitComplete called", "submit: the message "}))
      << out;
  // The dump shows the store's folders.
  EXPECT_TRUE(InOrder(out, {"dump: Profile \"cvlink\"", "dump:     Folder \"Top of Information Store\"",
                            "dump:       Folder \"Outbox\"", "dump:       Folder \"Deleted Items\"",
                            "dump:       Folder \"Calendar\"", "dump:       Folder \"Contacts\"",
                            "dump:       Folder \"Tasks\""}))
      << out;
  // The workers stop within the shut-down's wait: nothing of the add-in runs
  // when the host asks whether it can go.
  EXPECT_TRUE(InOrder(out, {"debug: Quitting outlook. Waiting for the termination of all threads.",
                            "debug: Good bye!", "released the extension", "the add-in can be unloaded"}))
      << out;
}

TEST_F(Host, WithoutAStoreTheStoreCommandsEndQuietlyAndTheHostFails) {
  // No store opens (the data home is a file): the host says so and the
  // store commands end quietly.
  cvtest::TempHome broken;
  // The directory must go first, as a file cannot be created under the name of an existing
  // directory.
  fs::remove_all(broken.dir());
  std::ofstream(broken.dir()) << "not a folder";
  fs::path script = home_.dir() / "script.cvs";
  // The two submit lines test different refusals: the first names a class but finds no store, the
  // second gives no class at all. "quit" is still reached, so the failure shows in the exit code
  // and not in a broken-off script.
  std::ofstream(script) << "submit IPM.Task\nfolder Contacts\nselect\ndump\nsubmit\nquit\n";
  // Starts at 0, the value for success, so that the 1 checked below has to come from the host.
  int status = 0;
  std::string out = RunHostFile(script, "CVLINK_HOME='" + broken.dir().string() + "'", "--headless", &status);
  EXPECT_EQ(status, 1);
  // Puts a directory back in the place of the file, so that the end of the TempHome object meets
  // what it set up. The file has to be removed first, since create_directories fails on a path
  // that is a file.
  fs::remove(broken.dir());
  fs::create_directories(broken.dir());
  EXPECT_TRUE(out.find("cvhost: no message store: ") != std::string::npos) << out;
  EXPECT_TRUE(Has(out, "submit: no message store")) << out;
  EXPECT_TRUE(Has(out, "folder: no explorer window")) << out;
  EXPECT_TRUE(Has(out, "select: no explorer window")) << out;
  EXPECT_TRUE(Has(out, "dump: no message store")) << out;
  EXPECT_TRUE(Has(out, "submit: which message class?")) << out;

  // An add-in that does not load fails the host too.
  std::ofstream(script) << "library " << (home_.dir() / "none.so").string() << "\nstart\nquit\n";
  // The environment argument is empty this time, so CVLINK_HOME is no longer set to the broken
  // path by this call, and the failure reported is that of the library.
  out = RunHostFile(script, "", "--headless", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(out.find("cvhost: cannot load the add-in: ") != std::string::npos) << out;
}

// An existing default profile is the host's profile; folders are found by
// display name (the one nearest the top) or by path below the IPM subtree.
TEST(HostStore, KeepsToTheUsersDefaultProfileAndFindsFoldersByNameOrPath) {
  // This test does without the Host fixture because StoreEnv brings its own home, in which the
  // default profile already exists when the host starts.
  cvtest::TempRuntimeDir run;
  cvtest::StoreEnv env;  // profile "cvtest", the default
  ASSERT_TRUE(env.ok());
  auto contacts = env.Special(PR_IPM_CONTACT_ENTRYID);
  auto tasks = env.Special(PR_IPM_TASK_ENTRYID);
  ASSERT_TRUE(contacts && tasks);
  ASSERT_TRUE(cvtest::CreateSubfolder(contacts.get(), "Friends"));
  // Both "Friends" folders lie at the same depth, one below Contacts and one below Tasks. The bare
  // name must find the one below Contacts; the one below Tasks is reached by its path.
  auto deep = cvtest::CreateSubfolder(tasks.get(), "Friends");
  ASSERT_TRUE(deep);
  // The host prints just the display name, which is the same for both folders. This single message
  // tells them apart: "0 items" means the one below Contacts, "1 items" the one below Tasks.
  ASSERT_TRUE(cvtest::CreateSavedMessage(deep.get(), "call back"));

  fs::path script = env.home().dir() / "script.cvs";
  // "select" follows "folder Tasks/Friends" and therefore has to report that folder's one item.
  // The two unknown names come last, one bare and one whose parent exists, to cover both ways of
  // searching.
  std::ofstream(script) << "setting username alice\nsetting password pw\nsetting cvip http://127.0.0.1:9\n"
                           "explorer\nfolder Friends\nfolder Tasks/Friends\nselect\nfolder Nowhere\n"
                           "folder Contacts/Nowhere\nquit\n";
  std::string out = RunHostFile(script);
  EXPECT_TRUE(Has(out, "logged on to the profile \"cvtest\"")) << out;
  EXPECT_TRUE(InOrder(out, {"folder \"Friends\" shown, 0 items", "folder \"Friends\" shown, 1 items",
                            "select: 1 items of \"Friends\"", "folder: no folder \"Nowhere\"",
                            "folder: no folder \"Contacts/Nowhere\""}))
      << out;

  // No profile of the host's own was made.
  ComPtr<IProfAdmin> admin;
  ComPtr<IMAPITable> table;
  ASSERT_TRUE(SUCCEEDED(MAPIAdminProfiles(0, admin.put())));
  ASSERT_TRUE(SUCCEEDED(admin->GetProfileTable(0, table.put())));
  auto rows = cvtest::AllRows(table.get(), {PR_DISPLAY_NAME});
  // A second row would mean that the host had created a profile although a default one was there.
  // The check also guards the access to rows[0] below.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_STREQ(rows[0].lpProps[0].Value.lpszA, "cvtest");
}

// A store whose Outbox entry names a message: the host does not take the
// message for a folder (and call it as one); it says what the entry is and
// the submit fails plainly.
TEST(HostStore, AnEntryOfAnotherKindIsNotOpenedAsAFolder) {
  cvtest::TempRuntimeDir run;
  cvtest::StoreEnv env;
  ASSERT_TRUE(env.ok());
  auto tasks = env.Special(PR_IPM_TASK_ENTRYID);
  ASSERT_TRUE(tasks);
  auto note = cvtest::CreateSavedMessage(tasks.get(), "not a folder");
  ASSERT_TRUE(note);
  // The property set below points into this vector instead of holding the bytes itself, so the
  // vector must live at least until SetProps has returned.
  std::vector<uint8_t> eid = cvtest::EntryIdOf(note.get());
  SPropValue outbox{};
  outbox.ulPropTag = PR_IPM_OUTBOX_ENTRYID;
  // The cast is needed because an initialiser in braces does not allow the narrowing from size_t
  // to ULONG.
  outbox.Value.bin = {static_cast<ULONG>(eid.size()), eid.data()};
  ASSERT_EQ(env.store()->SetProps(1, &outbox, nullptr), S_OK);

  fs::path script = env.home().dir() / "script.cvs";
  std::ofstream(script) << "submit IPM.Note Hello\nquit\n";
  std::string out = RunHostFile(script);
  EXPECT_TRUE(InOrder(out, {"the entry id names a message, not a folder",
                            "submit: cannot create a message in the Outbox"}))
      << out;
}

// The user's commands change the host's store through its own session; the
// window and the dump show the result.
TEST_F(Host, PlaysTheUserOnItemsAttachmentsAndFolders) {
  fs::path file = home_.dir() / "note.txt";
  // Five bytes, which come back twice below: as "(5 bytes)" when the file is attached and as
  // 68656C6C6F, the hexadecimal form of "hello", in the dump.
  std::ofstream(file) << "hello";
  // An empty value, as in PR_GIVEN_NAME=, removes the property. Naming Keywords twice gathers "a"
  // and "b" into one property with two values. The first delete-folder moves "Old" to Deleted
  // Items, the second, given its path there, deletes it for good. The commands from "change
  // Contacts Nobody" to "move Nowhere" are meant to fail, and the script has to go on after each.
  std::string out = RunHost(home_.dir(),
                            "create Contacts IPM.Contact \"Erik Lund\" PR_GIVEN_NAME=Erik "
                            "PSETID_Address:0x8083=erik@example.org PS_PUBLIC_STRINGS:Keywords:MV_STRING8=a "
                            "PS_PUBLIC_STRINGS:Keywords:MV_STRING8=b\n"
                            "create Calendar IPM.Appointment Review \"PSETID_Appointment:0x820D=2026-01-07 10:00\" "
                            "PSETID_Appointment:0x8223=true\n"
                            "create Tasks IPM.Task Report PSETID_Task:0x8101=1 PSETID_Task:0x8102:DOUBLE=0.5\n"
                            "create Contacts IPM.DistList Team "
                            "\"PSETID_Address:0x8054:MV_BINARY=oneoff:Erik Lund <erik@example.org>\"\n"
                            "change Contacts \"Erik Lund\" PR_SURNAME=Lund PR_GIVEN_NAME=\n"
                            "attach Contacts \"Erik Lund\" " + file.string() + "\n"
                            "attach Contacts \"Erik Lund\" " + file.string() + " copy.txt\n"
                            "detach Contacts \"Erik Lund\" note.txt\n"
                            "create-folder Contacts Friends IPF.Contact\n"
                            "rename-folder Contacts/Friends Pals\n"
                            "move Contacts Team Contacts/Pals\n"
                            "move-folder Contacts/Pals Tasks\n"
                            "move Tasks Report \"Deleted Items\"\n"
                            "delete Calendar Review\n"
                            "create-folder / Old\n"
                            "delete-folder Old\n"
                            "delete-folder \"Deleted Items/Old\"\n"
                            "change Contacts Nobody PR_SUBJECT=x\n"
                            "create Contacts IPM.Contact Bad PSETID_Nothing:0x1=1\n"
                            "create Contacts IPM.Contact Bad PR_IMPORTANCE=high\n"
                            "detach Contacts \"Erik Lund\" none.txt\n"
                            "move Nowhere x y\n"
                            "wait-idle 100\n"
                            "dump all\n");
  // The messages come in the order of the commands. Among the failures, "high" is refused because
  // it does not fit the property's type, and the move names the missing source folder without
  // getting as far as the item.
  EXPECT_TRUE(InOrder(out, {"created \"Erik Lund\" in \"Contacts\"", "created \"Review\" in \"Calendar\"",
                            "created \"Report\" in \"Tasks\"", "created \"Team\" in \"Contacts\"",
                            "changed \"Erik Lund\" in \"Contacts\"",
                            "attached \"note.txt\" (5 bytes) to \"Erik Lund\"",
                            "attached \"copy.txt\" (5 bytes) to \"Erik Lund\"",
                            "removed attachment \"note.txt\" from \"Erik Lund\"",
                            "created folder \"Friends\" in \"Contacts\"",
                            "renamed folder \"Contacts/Friends\" to \"Pals\"", "moved \"Team\" to \"Contacts/Pals\"",
                            "moved folder \"Contacts/Pals\" to \"Tasks\"", "moved \"Report\" to \"Deleted Items\"",
                            "deleted \"Review\" from \"Calendar\"", "created folder \"Old\" in \"/\"",
                            "deleted folder \"Old\"", "deleted folder \"Deleted Items/Old\" for good", "change: no item \"Nobody\" in \"Contacts\"",
                            "create: unknown property \"PSETID_Nothing:0x1\"",
                            "create: the value \"high\" does not fit PR_IMPORTANCE",
                            "detach: \"Erik Lund\" has no attachment \"none.txt\"", "move: no folder \"Nowhere\"",
                            "wait-idle: the add-in reports no activity"}))
      << out;
  // What the store holds afterwards, as the dump shows it.
  auto at = [&](const std::string& text) { return out.find(text); };
  // The searches below start here and not at the top, because the host also echoes its commands:
  // "PR_GIVEN_NAME" and "note.txt" stand in that echo and would spoil the checks that they are
  // gone.
  const size_t erik = at("Message IPM.Contact \"Erik Lund\"");
  ASSERT_NE(erik, std::string::npos) << out;
  // Named properties get their ids from 0x8000 upwards when they are first used, so just the
  // leading "0x8" can be fixed. The other tags are constant and are compared in full: in
  // 0x3A11001E, 3A11 is the id and 001E the string type.
  for (const char* want : {"PR_SURNAME (0x3A11001E) = \"Lund\"", "PSETID_Address:0x8083 (0x8", "\"erik@example.org\"",
                           "PS_PUBLIC_STRINGS:Keywords (0x8", "[\"a\", \"b\"]", "PR_ATTACH_LONG_FILENAME (0x3707001E) = \"copy.txt\"",
                           "PR_ATTACH_DATA_BIN (0x37010102) = 68656C6C6F"})
    EXPECT_NE(out.find(want, erik), std::string::npos) << want << "\n" << out;
  EXPECT_EQ(out.find("PR_GIVEN_NAME", erik), std::string::npos) << out;
  EXPECT_EQ(out.find("\"note.txt\"", erik), std::string::npos) << out;
  // The indentation proves the nesting, as each level stands two blanks further in: Deleted Items,
  // then "Report" below it; Tasks, then "Pals", then "Team". So "Team" moved along with its
  // folder.
  EXPECT_TRUE(InOrder(out, {"dump:       Folder \"Deleted Items\"", "dump:         Message IPM.Task \"Report\"",
                            "dump:       Folder \"Tasks\"", "dump:         Folder \"Pals\"",
                            "dump:           Message IPM.DistList \"Team\""}))
      << out;
  // Searching the whole output is right here: the echoed commands and the result lines lack the
  // word "Message" and write "folder" in lower case, so just a line of the dump could match.
  EXPECT_EQ(at("Message IPM.Appointment \"Review\""), std::string::npos) << out;
  EXPECT_EQ(at("Folder \"Old\""), std::string::npos) << out;
}

// The host's calls as an extension that records them sees them.
class HostCalls : public ::testing::Test {
 protected:
  // Puts two contacts into the store in a fixed order, which the selection test relies on. A
  // failed ASSERT in here keeps the test body from running at all.
  void SetUp() override {
    ASSERT_TRUE(env_.ok());
    auto contacts = env_.Special(PR_IPM_CONTACT_ENTRYID);
    ASSERT_TRUE(contacts);
    for (const char* name : {"Ann", "Bob"}) {
      auto msg = cvtest::CreateSavedMessage(contacts.get(), name);
      ASSERT_TRUE(msg);
      ASSERT_EQ(cvtest::PutStr(msg.get(), PR_MESSAGE_CLASS, "IPM.Contact"), S_OK);
      // The message was already saved when it was created. Its new class needs a save of its own,
      // or the host, which opens the store in another process, would not see it.
      ASSERT_EQ(msg->SaveChanges(0), S_OK);
    }
  }
  // The library line goes in front of the script, so the host loads the recording extension in
  // place of the add-in. The answers, such as "OnWrite=E_FAIL", reach that extension through the
  // environment; they stand in single quotes and so must not contain one.
  std::string Run(const std::string& script, const std::string& answers = "") {
    fs::path file = env_.home().dir() / "script.cvs";
    std::ofstream(file) << "library " << (fs::path(CVLINK_BINARY_DIR) / "tests" / "libcvrecext.so").string() << "\n"
                        << script;
    return RunHostFile(file, "CVREC_ANSWERS='" + answers + "'");
  }
  // The newline closes the match at the end of the line, so "FreePages 1" does not accept
  // "FreePages 12". A text that is just the start of a longer line is therefore not found.
  bool Ext(const std::string& out, const std::string& line) {
    return out.find("ext: " + line + "\n") != std::string::npos;
  }

  cvtest::TempRuntimeDir run_;
  cvtest::StoreEnv env_;
};

TEST_F(HostCalls, ExplorerEventsAndThePropertySheetSeeTheFolderShownAndItsSelection) {
  // "answer OK" precedes "properties" because the sheet takes its answer from the script at the
  // moment it opens.
  std::string out = Run("start\nexplorer\nfolder Contacts\nselect\nanswer OK\nproperties\nquit\n");
  EXPECT_TRUE(Ext(out, "Install context=1 window=no session=yes store=no object=-/-")) << out;
  EXPECT_TRUE(Ext(out, "Install context=2 window=yes session=yes store=yes object=\"Top of Information Store\"/-"))
      << out;
  EXPECT_TRUE(Ext(out, "OnObjectChange window=yes session=yes store=yes object=\"Contacts\"/-")) << out;
  EXPECT_TRUE(InOrder(out, {"select: 2 items of \"Contacts\""})) << out;
  // Both items, in the folder's order, each with its entry id.
  auto sel = out.find("ext: OnSelectionChange items=2 IPM.Contact \"Ann\" eid=");
  ASSERT_NE(sel, std::string::npos) << out;
  // Cuts out the one selection line, so that "Bob" and the entry ids are looked for in the same
  // event as "Ann" and not somewhere later in the output.
  std::string line = out.substr(sel, out.find('\n', sel) - sel);
  EXPECT_NE(line.find(" IPM.Contact \"Bob\" eid="), std::string::npos) << line;
  EXPECT_EQ(line.find("eid=0"), std::string::npos) << line;
  // The sheet: its own context, the folder shown, the page shown and closed.
  EXPECT_TRUE(Ext(out, "Install context=12 window=yes session=yes store=yes object=\"Contacts\"/-")) << out;
  EXPECT_TRUE(InOrder(out, {"property pages offered: 1", "GetPages result=0x00000000 count=1",
                            "dialog: \"Contacts Properties\" (FolderProperties)", "dialog tab \"Recorded\"",
                            "answer: OK"}))
      << out;
  EXPECT_TRUE(Ext(out, "page created")) << out;
  // OK: the page is told to apply, then destroyed.
  const auto applied = out.find("ext: page notified code=-202\n");
  // The two searches below begin at this position, which proves that the page was told to apply
  // before its result was printed and before it was destroyed.
  ASSERT_NE(applied, std::string::npos) << out;
  EXPECT_NE(out.find("cvhost: page 1 applied: 0\n", applied), std::string::npos) << out;
  EXPECT_NE(out.find("ext: page destroyed\n", applied), std::string::npos) << out;
  // The one page counted by GetPages must be handed back to the extension that made it.
  EXPECT_TRUE(Ext(out, "FreePages 1")) << out;
  EXPECT_TRUE(Has(out, "the add-in can be unloaded")) << out;
}

TEST_F(HostCalls, ASubmitFollowsTheExtensionsAnswers) {
  struct Case {
    std::string answers;
    // Other events may lie between the listed ones: the "OnSubmit=S_OK" case, for example, leaves
    // out the name check that comes before.
    std::vector<std::string> events;  // the extension's lines, in order
    // Whether the host's own SubmitMessage call succeeds, which is apart from whether the message
    // ends up in the Outbox.
    bool host_submits;
    std::string where;
  };
  // The later the refusal, the more has already happened. A failed name check ends with flags=1
  // and no OnSubmit. A failed OnWrite gives flags=2, then flags=1 for the submit, and leaves
  // nothing in the Outbox. A failed OnWriteComplete comes after the write, so the message stays in
  // the Outbox without being submitted.
  const std::vector<Case> cases = {
      {"",
       {"OnCheckNames", "OnCheckNamesComplete flags=0", "OnSubmit", "OnWrite", "OnWriteComplete flags=0",
        "OnSubmitComplete flags=0"},
       true,
       "in the Outbox, submitted"},
      // The extension submitted it itself: the host writes it, no more.
      {"OnSubmit=S_OK",
       {"OnSubmit", "OnWrite", "OnWriteComplete flags=0", "OnSubmitComplete flags=0"},
       false,
       "in the Outbox, not submitted"},
      {"OnCheckNames=E_FAIL", {"OnCheckNames", "OnCheckNamesComplete flags=1"}, false, "not in the Outbox"},
      {"OnWrite=E_FAIL",
       {"OnSubmit", "OnWrite", "OnWriteComplete flags=2", "OnSubmitComplete flags=1"},
       false,
       "not in the Outbox"},
      {"OnWriteComplete=E_FAIL",
       {"OnWrite", "OnWriteComplete flags=0", "OnSubmitComplete flags=1"},
       false,
       "in the Outbox, not submitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    std::string out = Run("submit IPM.Task \"Call Bob\"\nquit\n", c.answers);
    EXPECT_TRUE(Ext(out, "Install context=6 window=yes session=yes store=yes object=-/\"Call Bob\"")) << out;
    std::vector<std::string> events;
    // The newline added here keeps "OnCheckNames" from matching the line of
    // "OnCheckNamesComplete".
    for (const auto& e : c.events) events.push_back("ext: " + e + "\n");
    size_t at = 0;
    for (const auto& e : events) {
      // The next search starts at the match itself, not behind it. That is enough as long as
      // neighbouring events differ; the same event listed twice in a row would be satisfied by a
      // single line.
      at = out.find(e, at);
      ASSERT_NE(at, std::string::npos) << e << out;
    }
    // The text has no line end on purpose, so it rules out OnSubmitComplete as well as OnSubmit.
    if (c.answers.find("OnCheckNames=") != std::string::npos) {
      EXPECT_EQ(out.find("ext: OnSubmit"), std::string::npos) << out;
    }
    // Compares both ways: a submit that is missing fails the case, and so does one that should not
    // have happened.
    EXPECT_EQ(out.find("SubmitMessage result=0x00000000") != std::string::npos, c.host_submits) << out;
    EXPECT_TRUE(Has(out, "submit: the message is " + c.where)) << out;
  }
}

TEST_F(Host, TheDemoRunsToItsEndAgainstTheSimulatedServer) {
  cvtest::SimulatedServer server;
  // The data must be in place before the host starts, since the add-in begins to ask for it during
  // the hook-in.
  cvtest::SeedDemo(server.state());
  int status = -1;
  std::string out = RunHostFile(fs::path(CVLINK_SOURCE_DIR) / "host" / "demo.cvs",
                                "CVLINK_DEMO_SERVER=" + server.BaseUrl(), "--headless", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Has(out, "dialog field Edit1=\"" + server.BaseUrl() + "\"")) << out;
  // Catches a line of the demo script that the host does not understand, which the exit code alone
  // might not show.
  EXPECT_EQ(out.find("unknown command"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error getting session!"), std::string::npos) << out;
  EXPECT_TRUE(Has(out, "debug: Done with all init configurations.")) << out;
  EXPECT_TRUE(Has(out, "dump:       Folder \"Contacts\"")) << out;
  EXPECT_TRUE(Has(out, "the add-in can be unloaded")) << out;
  // Whatever the add-in asked, it asked as the demo seed's user.
  for (const auto& r : server.server().Requests()) {
    // Requests without this header carry no login, so there is no user to compare.
    if (!r.Header("Authorization").empty()) {
      EXPECT_EQ(r.user, "anna") << r.method << " " << r.target;
    }
  }
}

// A free X display of our own, or none when Xvfb is missing.
class Xvfb {
 public:
  // Leaves display_ empty when no server could be started, which is how the caller learns of it;
  // the constructor reports nothing else.
  Xvfb() {
    const char* candidates[] = {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"};
    std::string bin;
    // The loop does not stop at the first hit, so /usr/local/bin wins when both programs exist.
    for (const char* c : candidates) {
      if (::access(c, X_OK) == 0) bin = c;
    }
    if (bin.empty()) return;
    // The first number depends on the process id, so that test programs running side by side
    // seldom try the same one: process 4242 starts at 90 + 42 = 132. The search ends at 399.
    for (int n = 90 + ::getpid() % 100; n < 400; ++n) {
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      // Either file marks the number as taken, even if the server that left it has gone.
      if (fs::exists(lock) || fs::exists(sock)) continue;
      pid_t pid = ::fork();
      // This branch runs in the child. execl returns just on failure, and _exit then leaves at
      // once without running the exit handlers copied from the test program.
      if (pid == 0) {
        std::string d = ":" + std::to_string(n);
        ::execl(bin.c_str(), bin.c_str(), d.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // Waits up to 100 times 50 ms, about 5 seconds, for the server's socket. If it does not
      // appear in that time, the child is ended and collected before the next number is tried.
      for (int i = 0; i < 100; ++i) {
        if (fs::exists(sock)) {
          // Set together with display_ and just once the socket is there, so a pid_ above 0 means
          // a server that came up and that the destructor has to end.
          pid_ = pid;
          display_ = ":" + std::to_string(n);
          return;
        }
        int status;
        if (::waitpid(pid, &status, WNOHANG) == pid) break;  // lost the race for this number
        std::this_thread::sleep_for(50ms);
      }
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ~Xvfb() {
    // The check is essential: with the initial -1, kill would send the signal to every process
    // this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST_F(Host, ScreenshotsOfTheCredentialsDialogAndTheHostWindow) {
  // Has to outlive the host run below, because its destructor ends the display the host draws on.
  Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not installed";
  fs::path shots = fs::path(CVLINK_BINARY_DIR) / "screenshots";
  fs::create_directories(shots);
  fs::path cred = shots / "credentials.png", host = shots / "host.png";
  // The pictures lie in the build directory and survive from run to run. Without the removal, an
  // old file would satisfy the checks even if the host saved nothing.
  fs::remove(cred);
  fs::remove(host);
  // This run needs a real window: DISPLAY leads to the server started above and xcb is Qt's
  // platform plugin for X11. The credentials picture is asked for within the answer, since the
  // dialog is open just while it is being answered; the wait gives the host window time to be
  // drawn.
  std::string out = RunHost(home_.dir(),
                            "machine-setting cvip https://groupware.example\n"
                            "answer shot=" + cred.string() + " Edit2=alice Edit3=secret OK\n"
                            "start\nexplorer\nwait 300\nscreenshot " + host.string() + " 1\nquit\n",
                            "DISPLAY=" + x.display() + " QT_QPA_PLATFORM=xcb", "");
  EXPECT_TRUE(Has(out, "screenshot saved " + cred.string())) << out;
  EXPECT_TRUE(Has(out, "screenshot saved " + host.string())) << out;
  // Must be an ASSERT, as file_size throws for a missing file.
  ASSERT_TRUE(fs::exists(cred) && fs::exists(host));
  // A low bound that rules out an empty or broken-off file; it says nothing about what the picture
  // shows.
  EXPECT_GT(fs::file_size(cred), 2000u);
  EXPECT_GT(fs::file_size(host), 2000u);
}

}  // namespace
