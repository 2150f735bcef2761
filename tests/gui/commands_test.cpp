// The add-in's menu command, folder events and submit handling through the
// real host and library, and the settings, password-change and mail-rules
// windows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <filesystem>

#include "core/TLiveThreads.h"
#include "core/TRegs.h"
#include "core/alert_lines.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "extension/TOutlookExt.h"
#include "extension/Unit_FormPasswordChange.h"
#include "extension/Unit_Mailrules.h"
#include "extension/Unit_ZEDA_Menu.h"
#include "extension/Unit_mailrules_handler.h"
#include "fake_application.h"
#include "locale/builtin_catalogues.h"
#include "platform/host/callback.h"
#include "platform/protect/protect.h"
#include "platform/registry/registry.h"
#include "platform/ui/application.h"
#include "qt_app.h"
#include "screenshots.h"
#include "server/seed.h"
#include "server/servlets.h"
#include "support/host_script.h"
#include "support/scenario.h"
#include "support/scoped_env.h"
#include "support/store_fixture.h"
#include "support/temp_home.h"
#include "support/temp_runtime_dir.h"
#include "support/test_worker.h"

namespace fs = std::filesystem;
using cvtest::HostSaid;
using cvtest::Shots;
using cvtest::HostSaidInOrder;
using cvtest::RunHost;

namespace {

// A std::string, not a literal, so that "trace\n" + kSettings compiles as a concatenation. Each
// setting ends in a newline, which lets a test append its next host command directly.
const std::string kSettings =
    "setting username alice\nsetting password secret\nsetting cvip http://127.0.0.1:9\n";

// The host is started on env().home(), so it sees the store that the test has just prepared
// through the fixture. run_ is a member so that the runtime directory is there before SetUp and
// outlasts the test body.
class Commands : public cvtest::StoreFixture {
 protected:
  cvtest::TempRuntimeDir run_;
};

// The script and the expected output are both built from the same table, so a new row is sent and
// checked without further edits; only the number of aborts at the end has to be raised by hand
// when the row is an aborted one. The last two rows pin down an exact match of the message class:
// a longer class such as IPM.Appointment.Custom and a lower-case ipm.task go out like ordinary
// mail.
TEST_F(Commands, AppointmentsTasksAndRequestsAreNotMailedOtherMessagesAre) {
  struct Case {
    const char* message_class;
    bool aborted;
  } cases[] = {
      {"IPM.Appointment", true},          {"IPM.Task", true},   {"IPM.Schedule.Meeting.Request", true},
      {"IPM.TaskRequest", true},          {"IPM.Note", false},  {"IPM.Appointment.Custom", false},
      {"ipm.task", false},
  };
  std::string script = "trace\n" + kSettings + "start\nexplorer\n";
  for (const auto& c : cases) script += std::string("submit ") + c.message_class + " subject\n";
  // With "abortsubmit" "n" an appointment is mailed as the host would.
  script += "setting abortsubmit n\nsubmit IPM.Appointment kept\nquit\n";
  // The host works through the whole script before RunHost returns, so every check below reads the
  // finished output text.
  std::string out = RunHost(env().home().dir(), script);

  // One block for each row, in script order: an aborted message is expected to give three lines,
  // the abort, the deletion and its absence from the Outbox, and the others a single line. The
  // echoed command in front ties each result to its own submit.
  std::vector<std::string> results;
  for (const auto& c : cases) {
    results.push_back(std::string("> submit ") + c.message_class);
    if (c.aborted) {
      results.push_back("debug: Abort submit!");
      results.push_back("debug: Delete request message.");
      results.push_back("submit: the message is not in the Outbox");
    } else {
      results.push_back("submit: the message is in the Outbox, submitted");
    }
  }
  results.push_back("> submit IPM.Appointment kept");
  results.push_back("submit: the message is in the Outbox, submitted");
  EXPECT_TRUE(HostSaidInOrder(out, results)) << out;
  // Nothing else was aborted.
  size_t aborts = 0;
  // Stepping at by one leaves the match just found; without it find would return the same position
  // for ever. The four hits are the four rows marked true; the appointment submitted with
  // abortsubmit set to n must add none.
  for (size_t at = 0; (at = out.find("debug: Abort submit!", at)) != std::string::npos; ++at) ++aborts;
  EXPECT_EQ(aborts, 4u) << out;
}

// Three folders separate the two conditions: Team has an id and a contact class, Mail an id but a
// mail class, NoId a contact class but no id. What happens is read from the debug lines: Team
// gives one on the click and one on the selection, Mail only the one on the click, and NoId
// neither of the lines that name an id.
TEST_F(Commands, ASynchronisedFolderShownOrSelectedIsQueuedForItsFetch) {
  auto ipm = env().Special(PR_IPM_SUBTREE_ENTRYID);
  struct Folder {
    const char* name;
    const char* container_class;
    const char* objectid;
  } folders[] = {{"Team", "IPF.Contact", "55"}, {"Mail", "IPF.Note", "56"}, {"NoId", "IPF.Contact", ""}};
  for (const auto& f : folders) {
    auto folder = cvtest::CreateSubfolder(ipm.get(), f.name);
    ASSERT_TRUE(folder);
    ASSERT_EQ(cvtest::PutStr(folder.get(), PR_CONTAINER_CLASS, f.container_class), S_OK);
    // For NoId the property is not written at all, so the folder looks like one that was not
    // synchronised, rather than one with an empty id.
    if (*f.objectid) {
      ASSERT_EQ(set_named_string(folder.get(), "objectid", f.objectid), S_OK);
    }
  }
  std::string out = RunHost(env().home().dir(), "trace\n" + kSettings +
                                                    "start\nexplorer\n"
                                                    "folder Team\nselect\nfolder Mail\nselect\nfolder NoId\nselect\n"
                                                    "quit\n");
  EXPECT_TRUE(HostSaidInOrder(out, {"> folder Team", "debug: [rfld] - Clicked on folder=\"Team\"",
                                    "debug: [rfld] - Folder has id=\"55\".", "> select",
                                    "debug: [rfld] - Folder view has id=\"55\".", "> folder Mail",
                                    "debug: [rfld] - Clicked on folder=\"Mail\"",
                                    "debug: [rfld] - Folder has id=\"56\".", "> select", "> folder NoId",
                                    "debug: [rfld] - Clicked on folder=\"NoId\"", "> select", "> quit"}))
      << out;
  // An e-mail folder's selection and a folder without an id queue nothing.
  EXPECT_EQ(out.find("Folder view has id=\"56\""), std::string::npos) << out;
  // The ordered list above cannot show that a line is absent, so the unwanted ones are searched
  // for in the whole output.
  EXPECT_EQ(out.find("Folder has id=\"\""), std::string::npos) << out;
}

// The menu command opens a modal dialog, so its answers have to be queued in front of it. The
// first opening needs one answer; the second needs two, for the dialog and for the restart notice;
// the third also needs two, both for the same dialog, because an empty password does not close it.
TEST_F(Commands, TheMenuItemOpensTheSettingsDialogWhichStoresTheNewPassword) {
  fs::path shot = Shots() / "settings.png";
  // A picture left by an earlier run would otherwise satisfy the check that the file exists.
  fs::remove(shot);
  std::string out = RunHost(env().home().dir(),
                            "trace\n" + kSettings +
                                "start\nexplorer\nexplorer\n"
                                // OK without changes: the same values, no message.
                                "answer shot=" + shot.string() + " BitBtn_OK\nmenu\n"
                                // A new password: stored, with the restart notice.
                                "answer Edit_password=n3w-pw BitBtn_OK\nanswer OK\nmenu\n"
                                // An empty field keeps the dialog open; Close ends it.
                                "answer Edit_password= BitBtn_OK\nanswer BitBtn2\nmenu\nquit\n");
  // Each explorer window gets its own menu item.
  EXPECT_TRUE(HostSaidInOrder(out, {"debug: Installing commands.", "debug: Installing commands successful.",
                                    "InstallCommands result=0x00000000", "explorer 2 opened",
                                    "debug: Installing commands successful.", "InstallCommands result=0x00000000"}))
      << out;
  // The password field must show a row of asterisks instead of the stored value.
  EXPECT_TRUE(HostSaidInOrder(out, {"debug: CV Menu activated!", "debug: Opening CV Menu.",
                                    "dialog: \"Outlook Corvista\" (Form_ZEDA_Menu)", "dialog tab \"General\"",
                                    "dialog tab \"Alert\"", "dialog field Edit_url=\"http://127.0.0.1:9\"",
                                    "dialog field Edit_username=\"alice\"", "dialog field Edit_password=\"******\"",
                                    "answer: BitBtn_OK", "debug: Opening CV Menu successful.",
                                    "DoCommand result=0x00000000"}))
      << out;
  // The three openings in order: no message box between the first OK and the next menu command,
  // one after the second OK, and in the third the OK followed by the closing button within a
  // single DoCommand.
  EXPECT_TRUE(HostSaidInOrder(out, {"answer: BitBtn_OK", "DoCommand result=0x00000000", "> menu",
                                    "answer: BitBtn_OK", "message box: \"Please restart your Outlook!\"",
                                    "DoCommand result=0x00000000", "> menu", "answer: BitBtn_OK", "answer: BitBtn2",
                                    "DoCommand result=0x00000000"}))
      << out;
  size_t boxes = 0;
  for (size_t at = 0; (at = out.find("message box:", at)) != std::string::npos; ++at) ++boxes;
  // One box for three openings: neither the unchanged OK nor the empty password may raise the
  // notice.
  EXPECT_EQ(boxes, 1u) << out;
  EXPECT_TRUE(fs::exists(shot));
  // The new password is stored, protected.
  auto key = cvplatform::registry::Key::Open(cvplatform::registry::Hive::CurrentUser, kSettingsKey, false);
  ASSERT_TRUE(key);
  // The raw registry value is read past TRegs to see what is really stored. A missing value
  // becomes an empty text and fails the next check, where rfind with position 0 serves as a test
  // for the marker at the very start.
  std::string raw = key->ReadString("password").value_or("");
  EXPECT_EQ(raw.rfind(cvplatform::protect::kMarker, 0), 0u);
  // Read through TRegs the same value comes back as plain text, so the protection is undone on the
  // way out.
  EXPECT_EQ(TRegs().ReadString("", kRegPassword), "n3w-pw");
}

// DoCommand tells the host whose command it was: 1 (S_FALSE) leaves it to the host, 0 (S_OK) says
// that the add-in has handled it. The second window is opened last, so "menu 1" shows that
// installing there did not disable the item of the first.
TEST_F(Commands, EachWindowsItemOpensTheDialogAndOtherCommandsPassThrough) {
  std::string out = RunHost(env().home().dir(), "trace\n" + kSettings +
                                                    "start\nexplorer\nexplorer\n"
                                                    // The host's own command is not the add-in's.
                                                    "menu Options...\n"
                                                    // The first window's item works beside the second's.
                                                    "answer BitBtn2\nmenu 1\nquit\n");
  EXPECT_TRUE(HostSaidInOrder(out, {"> menu Options...", "DoCommand result=0x00000001",
                                    "menu: \"Options...\" is the host's own command", "> menu 1",
                                    "debug: CV Menu activated!", "dialog: \"Outlook Corvista\" (Form_ZEDA_Menu)",
                                    "answer: BitBtn2", "debug: Opening CV Menu successful.",
                                    "DoCommand result=0x00000000", "> quit"}))
      << out;
  const size_t options = out.find("> menu Options..."), first = out.find("> menu 1");
  // If the first command is missing, options is npos and substr would throw; the assertion ends
  // the test before that.
  ASSERT_LT(options, first) << out;
  // Only the stretch between the two commands is searched, because the activation line does belong
  // in the output after "menu 1".
  EXPECT_EQ(out.substr(options, first - options).find("CV Menu activated!"), std::string::npos) << out;
}

// This test runs the extension inside the test process, since the flag is a global that the host's
// output does not show. DoCommand blocks while the dialog is up, so the flag has to be sampled
// from a timer that fires in the dialog's own event loop.
TEST_F(Commands, SettingsDialogOpenHoldsExactlyWhileTheDialogIsShown) {
  cvtest::QtApp();
  QWidget main_window;
  ComPtr<cvplatform::host::Callback> callback(
      new cvplatform::host::Callback({}, cvplatform::ui::HandleOfWidget(&main_window)));
  callback->SetSession(ComPtr<IMAPISession>::Share(session()));
  auto* ext = new TOutlookExt();
  // No menu is installed here, so the command id is set by hand; it must equal the id passed to
  // DoCommand below.
  ext->FCommandId = 1000;
  SettingsDialogOpen = false;
  bool shown = false, open_while_shown = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<TForm_ZEDA_Menu*>(QApplication::activeModalWidget());
    // Until the dialog is up, the active modal widget is null or of another type, and the poll
    // just waits for its next tick.
    if (!dialog || !dialog->isVisible()) return;
    shown = true;
    // The flag is copied before reject(), which closes the dialog and lets DoCommand return; read
    // any later it would say nothing about the time the dialog was shown.
    open_while_shown = SettingsDialogOpen;
    dialog->reject();
  });
  poll.start(10);
  EXPECT_EQ(ext->DoCommand(callback.get(), 1000), S_OK);
  poll.stop();
  EXPECT_TRUE(shown);
  EXPECT_TRUE(open_while_shown);
  EXPECT_FALSE(SettingsDialogOpen);
  // ext is a raw pointer, so its reference is given back by hand. The globals are then reset for
  // the tests that follow in this process, and the application's handle is cleared because
  // main_window is destroyed at the end of this one.
  ext->Release();
  ExtensionStopped = false;
  cvplatform::ui::Application().SetHandle(0);
}

// The language is passed along for the host run instead of being set in the test process, so later
// tests keep theirs.
TEST_F(Commands, TheRestartNoticeSpeaksGerman) {
  std::string out = RunHost(env().home().dir(), kSettings +
                                                    "start\nexplorer\n"
                                                    "answer Edit_password=neu BitBtn_OK\nanswer OK\nmenu\nquit\n",
                            "LANG=de_DE.UTF-8");
  EXPECT_TRUE(HostSaid(out, "message box: \"Bitte starten Sie Outlook neu!\"")) << out;
}

// For windows that need neither host nor store. The Qt application must exist before the first
// widget is built, hence the call in SetUp, and each test starts with a home of its own.
class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override { cvtest::QtApp(); }
  cvtest::TempHome home_;
};

// AlertList is a global: Create and Free frame the test so that no lines are carried over to
// others. The inner braces release AlertLock before the dialog is shown or read again, which
// leaves the lock free for the dialog's own use.
TEST_F(Dialogs, TheAlertPageShowsTheLinesOfWhenItWasOpened) {
  AlertList.Create();
  {
    TLockGuard lock(AlertLock);
    AlertList.Add("12.01.26 10:00:00 contact \"Anna\" refused");
  }
  TForm_ZEDA_Menu dialog;
  dialog.show();
  EXPECT_EQ(dialog.Memo2->toPlainText(), "12.01.26 10:00:00 contact \"Anna\" refused");
  EXPECT_EQ(dialog.PageControl1->currentIndex(), 0);
  {
    TLockGuard lock(AlertLock);
    AlertList.Add("12.01.26 10:05:00 task \"Call\" refused");
  }
  EXPECT_EQ(dialog.Memo2->toPlainText().count('\n'), 0);  // not while it is open
  dialog.hide();
  dialog.show();
  // The count is of line breaks, one fewer than the lines: 0 for the single alert at first, 1 once
  // hiding and showing again has picked up the second.
  EXPECT_EQ(dialog.Memo2->toPlainText().count('\n'), 1);
  dialog.hide();
  AlertList.Free();
}

// The window starts with one row, so 1100 clicks would make 1101 and run into the limit. Rows are
// numbered from 0, which makes Rule999_2 part of the thousandth. The 1005 removals go five beyond
// the last row and must stop at 0, and adding has to work again from there.
TEST_F(Dialogs, MailRulesGrowTo1000RowsAndShrinkToNone) {
  TForm_mailrules rules;
  rules.show();
  EXPECT_EQ(rules.RuleRows(), 1);
  rules.grab().save(QString::fromStdString((Shots() / "mailrules.png").string()));
  for (int i = 0; i < 1100; ++i) rules.Button1Click();
  EXPECT_EQ(rules.RuleRows(), TForm_mailrules::kMaxRows);
  EXPECT_TRUE(rules.findChild<QWidget*>("Rule999_2"));
  for (int i = 0; i < 1005; ++i) rules.Button2Click();
  EXPECT_EQ(rules.RuleRows(), 0);
  rules.Button1Click();
  EXPECT_EQ(rules.RuleRows(), 1);
}

TEST_F(Dialogs, TheMailRuleChoicesFitTheirBoxesWhole) {
  TForm_mailrules rules;
  // The positions are compared only after the window has been shown, when the layout has been
  // applied.
  rules.show();
  for (QGroupBox* group : {rules.RadioGroup1, rules.RadioGroup2}) {
    for (auto* b : group->findChildren<QRadioButton*>()) {
      SCOPED_TRACE(b->text().toStdString());
      // rect() is in the group's own coordinates and geometry() in those of the button's parent,
      // so the two can be compared directly for buttons placed right in the group.
      EXPECT_TRUE(group->rect().contains(b->geometry()));
      // A button can lie inside the box and still be squeezed; one lower than its size hint would
      // cut off its text.
      EXPECT_GE(b->height(), b->sizeHint().height());
    }
  }
}

// Two ways to fail the check before anything is sent: a wrong old password with matching new ones,
// and the right old password with a confirmation that differs. Both give the same message.
TEST_F(Dialogs, ThePasswordChangeChecksTheFieldsFirst) {
  TRegs().WriteString("", kRegPassword, "old");
  cvtest::FakeApplication app;
  TForm_PasswdChange dialog;
  dialog.grab().save(QString::fromStdString((Shots() / "passwordchange.png").string()));
  struct Case {
    const char *old_password, *new_password, *confirm;
  } cases[] = {{"wrong", "a", "a"}, {"old", "a", "b"}};
  for (const auto& c : cases) {
    // Emptied in each round, so that the box of the first case cannot stand in for that of the
    // second.
    app.boxes.clear();
    dialog.Edit1->setText(c.old_password);
    dialog.Edit2->setText(c.new_password);
    dialog.Edit3->setText(c.confirm);
    dialog.Button2Click();
    EXPECT_EQ(app.boxes, std::vector<std::string>{"The passwords doesnt match!"});
  }
  // Without the other settings no request is made, and nothing changes.
  app.boxes.clear();
  // Now the fields pass the check, since "old" is what was stored above, and it is the absent
  // server settings that keep the request from being made. That ends without a box and without a
  // change to the stored password.
  dialog.Edit1->setText("old");
  dialog.Edit2->setText("new");
  dialog.Edit3->setText("new");
  dialog.Button2Click();
  EXPECT_TRUE(app.boxes.empty());
  EXPECT_EQ(TRegs().ReadString("", kRegPassword), "old");
}

// What the status box and the alert list say of a failing server, in the
// user's language from the catalogues.
TEST(RequestFailureTexts, ComeInTheUsersLanguage) {
  const std::string server = "https://cv.example";
  struct Case {
    const char* lang;
    TRequestFailure cause;
    // An HTTP status, or a negative result when no connection came about. The detail text prints
    // it either way, but calls it HTTP only for the first kind.
    int status;
    const char *shown, *detail;
  } cases[] = {
      {"de_DE.UTF-8", TRequestFailure::Authentication, 401, "Anmeldung vom Server abgelehnt",
       "Der Server https://cv.example hat Benutzername oder Passwort abgelehnt (HTTP 401). Bitte prüfen Sie das "
       "Passwort in den Einstellungen."},
      {"de_DE.UTF-8", TRequestFailure::Connection, -1, "Keine Verbindung zum Server",
       "Der Server https://cv.example war nicht erreichbar (Ergebnis -1): keine Antwort, unbekannter Rechner, "
       "abgelehnte Verbindung oder fehlgeschlagene sichere Verbindung."},
      {"de_DE.UTF-8", TRequestFailure::Server, 502, "Der Server meldet einen Fehler",
       "Beim Server https://cv.example ist eine Anfrage fehlgeschlagen (HTTP 502)."},
      {"fr_FR.UTF-8", TRequestFailure::Authentication, 401, "Identifiants refusés par le serveur",
       "Le serveur https://cv.example a refusé le nom d'utilisateur ou le mot de passe (HTTP 401). Vérifiez le mot "
       "de passe dans les paramètres."},
      {"fr_FR.UTF-8", TRequestFailure::Connection, -3, "Aucune connexion au serveur",
       "Le serveur https://cv.example est injoignable (résultat -3) : pas de réponse, hôte inconnu, connexion "
       "refusée ou échec de la connexion sécurisée."},
      {"fr_FR.UTF-8", TRequestFailure::Server, 500, "Le serveur signale une erreur",
       "Le serveur https://cv.example a échoué sur une requête (HTTP 500)."},
  };
  // The catalogues have to be in place before the first lookup, or the translated texts could not
  // be found.
  EnsureCatalogues();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.shown);
    // Scoped to the loop body, so the language of one row is gone before the next one sets its
    // own.
    cvtest::ScopedLanguage lang(c.lang);
    EXPECT_EQ(RequestFailureStatusText(c.cause), c.shown);
    EXPECT_EQ(RequestFailureDetail(c.cause, c.status, server), c.detail);
  }
}

TEST(XmlRpc, TheCallIsEscapedUtf8WithoutWhiteSpace) {
  // The second argument holds the five characters that XML reserves, and each must be escaped
  // exactly once: < becomes &lt; and not &amp;lt;. The two UTF-8 bytes of the umlaut in the third
  // pass through as they are.
  EXPECT_EQ(BuildXmlRpcCall("Sys.changeCVUserPassword", {"alice", "a<b&c\"d'e>f", "P\xc3\xa4sswort"}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><methodCall><methodName>Sys.changeCVUserPassword"
            "</methodName><params>"
            "<param><value><string>alice</string></value></param>"
            "<param><value><string>a&lt;b&amp;c&quot;d&apos;e&gt;f</string></value></param>"
            "<param><value><string>P\xc3\xa4sswort</string></value></param>"
            "</params></methodCall>");
}

TEST(XmlRpc, TheRuleListIsReadFromAStandardAnswer) {
  struct Case {
    const char* answer;
    // The number of scripts, where 0 means a valid answer with an empty list and -1 an answer that
    // gives no list: a fault, or XML that breaks off.
    int scripts;
  } cases[] = {
      {"<?xml version=\"1.0\"?><methodResponse><params><param><value><array><data>"
       "<value><string>vacation</string></value><value><string>spam</string></value>"
       "</data></array></value></param></params></methodResponse>",
       2},
      {"<methodResponse><params><param><value><array><data/></array></value></param></params></methodResponse>", 0},
      {"<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>4</int></value></member>"
       "</struct></value></fault></methodResponse>",
       -1},
      {"<methodResponse><params>", -1},
  };
  for (const auto& c : cases) {
    TMemoryStream answer(c.answer);
    EXPECT_EQ(ParseSieveScriptList(answer), c.scripts) << c.answer;
  }
}

}  // namespace

namespace {

// The password-change and rule-list requests against the simulated server.
class XmlRpcServer : public ::testing::Test {
 protected:
  void SetUp() override { cvtest::QtApp(); }
  // The calls that reached the servlet with a user name, in the order in which the server recorded
  // them. They add up over a test, so a second call shows as size 2.
  std::vector<cvtest::HttpRequest> XmlRpcRequests() {
    std::vector<cvtest::HttpRequest> out;
    for (auto& r : sc_.server().Requests())
      if (r.path == cvtest::kXmlRpcServlet && !r.user.empty()) out.push_back(r);  // not the 401 challenges
    return out;
  }
  // Puts the new password into the confirmation field as well, so that a test using this gets past
  // the comparison of the two.
  static void Fill(TForm_PasswdChange& dialog, const std::string& old_password, const std::string& new_password) {
    dialog.Edit1->setText(QString::fromStdString(old_password));
    dialog.Edit2->setText(QString::fromStdString(new_password));
    dialog.Edit3->setText(QString::fromStdString(new_password));
  }
  // Lets the dialog's thread run until the dialog no longer waits (bounded).
  static bool Settle(TForm_PasswdChange& dialog) {
    // The dialog lives on this thread, so its events have to be processed here for the answer to
    // reach it; merely sleeping would leave it waiting. Where no request was started, Waiting() is
    // false and this returns at once.
    return cvtest::WaitUntil(
        [&] {
          QCoreApplication::processEvents();
          return !dialog.Waiting();
        },
        std::chrono::seconds(60));
  }
  // The requests of the dialogs' threads have ended.
  static bool ThreadsEnded(int before) {
    // before is the count taken ahead of the request. The comparison is <= because a thread
    // already running at that time may have ended meanwhile.
    return cvtest::WaitUntil([&] { return TLiveThreads::Count() <= before; }, std::chrono::seconds(60));
  }
  // One complete change: fill in, press Ok, wait for the outcome. The dialog is gone on return, so
  // tests judge the result by the server, the settings and the texts collected in app_.boxes.
  void Change(const std::string& old_password, const std::string& new_password) {
    TForm_PasswdChange dialog;
    Fill(dialog, old_password, new_password);
    dialog.Button2Click();
    EXPECT_TRUE(Settle(dialog));
  }
  cvtest::Scenario sc_;
  cvtest::FakeApplication app_;
};

TEST_F(XmlRpcServer, AnAcceptedPasswordChangeIsStoredAndUsedFromThenOn) {
  // Chosen to need both escaping and UTF-8: it travels as n&lt;&amp;w P\xc3\xa4ss in the body
  // below, while the server and the settings must end up with the plain form. The hex escape ends
  // at the s, which is no hex digit; a letter from a to f there would be read as part of it.
  const std::string password = "n<&w P\xc3\xa4ss";
  Change("secret", password);
  auto requests = XmlRpcRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><methodCall><methodName>Sys.changeCVUserPassword</methodName>"
            "<params><param><value><string>anna</string></value></param><param><value><string>"
            "n&lt;&amp;w P\xc3\xa4ss</string></value></param></params></methodCall>");
  EXPECT_TRUE(app_.boxes.empty());
  EXPECT_TRUE(sc_.state().CheckPassword("anna", password));
  EXPECT_EQ(TRegs().ReadString("", kRegPassword), password);
  auto key = cvplatform::registry::Key::Open(cvplatform::registry::Hive::CurrentUser, kSettingsKey, false);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->ReadString("password").value_or("").rfind(cvplatform::protect::kMarker, 0), 0u);
  // The copy in memory must change as well, because requests made after this one rely on it
  // without a restart.
  EXPECT_EQ(ServerInfo.Get().Password, password);
}

TEST_F(XmlRpcServer, ARefusedOrFailedChangeSaysSoAndKeepsThePassword) {
  // The server refuses an empty password with a fault answer.
  Change("secret", "");
  EXPECT_EQ(app_.boxes, std::vector<std::string>{"The password could not be changed."});
  // A server error.
  sc_.server().AddFault({cvtest::FaultKind::Status, 500, "POST", cvtest::kXmlRpcServlet, 1});
  // Both failures show the same text, so the box of the first has to be removed for the second to
  // prove anything.
  app_.boxes.clear();
  Change("secret", "other");
  EXPECT_EQ(app_.boxes, std::vector<std::string>{"The password could not be changed."});
  EXPECT_TRUE(sc_.state().CheckPassword("anna", "secret"));
  EXPECT_EQ(TRegs().ReadString("", kRegPassword), "secret");
}

TEST_F(XmlRpcServer, TheDialogStaysResponsiveAndGivesUpOnAServerThatDoesNotAnswer) {
  // Taken before the dialog starts its request thread, as the mark to which the count must return
  // at the end.
  const int threads = TLiveThreads::Count();
  sc_.server().AddFault({.kind = cvtest::FaultKind::Stall, .method = "POST", .path = cvtest::kXmlRpcServlet});
  {
    TForm_PasswdChange dialog;
    // Must be set before the click. 300 ms is far below the 60 seconds that Settle allows, so it
    // is the dialog that gives up and not the test.
    dialog.AnswerWaitMs = 300;
    Fill(dialog, "secret", "other");
    dialog.Button2Click();
    // The click came back at once: the request waits on a thread of its own,
    // the fields and Ok wait with it, Cancel stays.
    EXPECT_TRUE(dialog.Waiting());
    EXPECT_FALSE(dialog.Button2->isEnabled());
    EXPECT_TRUE(dialog.Button1->isEnabled());
    dialog.Button2Click();  // a second Ok sends nothing more
    EXPECT_TRUE(Settle(dialog));
    EXPECT_FALSE(dialog.Changed());
  }
  // Exactly one box: the second click on Ok has added neither a request outcome nor a message of
  // its own.
  EXPECT_EQ(app_.boxes, std::vector<std::string>{"The server did not answer in time."});
  // The dialog has given up, but its thread may still hang on the stalled request. The fault is
  // lifted first so that the thread can finish, and only then is its end awaited.
  sc_.server().ClearFaults();
  EXPECT_TRUE(ThreadsEnded(threads));
  EXPECT_EQ(TRegs().ReadString("", kRegPassword), "secret");
}

// Button2Click opens the password dialog modally and returns only when it has closed, so the timer
// is armed beforehand; with a delay of 0 it fires as soon as that dialog's event loop runs.
TEST_F(XmlRpcServer, AfterAnAcceptedChangeTheSettingsDialogsOkStoresTheNewPassword) {
  TForm_ZEDA_Menu settings;
  settings.show();
  // The user fills the password-change dialog in once it is up.
  QTimer::singleShot(0, &settings, [&] {
    auto* change = settings.findChild<TForm_PasswdChange*>();
    ASSERT_TRUE(change);
    Fill(*change, "secret", "fresh");
    change->Button2->click();
  });
  settings.Button2Click();
  EXPECT_TRUE(sc_.state().CheckPassword("anna", "fresh"));
  // The field has to take over the new password, since OK stores what it holds: with "secret"
  // still in it, the accepted change would be overwritten by a password that the server now
  // refuses.
  EXPECT_EQ(settings.Edit_password->text(), "fresh");
  settings.BitBtn_OK->click();
  EXPECT_EQ(TRegs().ReadString("", kRegPassword), "fresh");
  EXPECT_EQ(ServerInfo.Get().Password, "fresh");
  // Nobody typed into the field: no restart notice.
  EXPECT_TRUE(app_.boxes.empty());
}

// The request count tells the stages apart: 1 after GetSieveScriptList, 2 after the direct call,
// and still 2 once the password is empty.
TEST_F(XmlRpcServer, TheRuleListIsAskedForOnlyWithTheSettings) {
  sc_.state().SetSieveScripts("anna", {"vacation", "spam"});
  EXPECT_EQ(GetSieveScriptList(), 200);
  auto requests = XmlRpcRequests();
  ASSERT_EQ(requests.size(), 1u);
  TMemoryStream answer;
  EXPECT_EQ(SendXmlRpcCall("Imap.getSieveScriptList", {"anna"}, answer), 200);
  EXPECT_EQ(ParseSieveScriptList(answer), 2);
  // Without a password nothing is sent.
  TRegs().WriteString("", kRegPassword, "");
  EXPECT_EQ(GetSieveScriptList(), -1);
  // The old password given is empty like the stored one, so the field check passes and it is the
  // missing password that stops the request.
  Change("", "x");
  EXPECT_EQ(XmlRpcRequests().size(), 2u);
}

}  // namespace

namespace {

// The real host with the add-in and its workers against the simulated server.
class CommandsWithServer : public ::testing::Test {
 protected:
  // The host is a separate program running on real time, so the simulated server has to use the
  // real clock too.
  void SetUp() override {
    cvtest::SeedDemo(sim_.state());
    sim_.state().UseRealClock();
  }
  // A method and not a constant like kSettings, because the address of the simulated server is
  // known only once it runs.
  std::string Settings() const {
    return "setting username anna\nsetting password secret\nsetting cvip " + sim_.BaseUrl() + "\n";
  }
  cvtest::TempHome home_;
  cvtest::TempRuntimeDir run_;
  cvtest::SimulatedServer sim_;
};

TEST_F(CommandsWithServer, AShownFolderIsFetchedAndARefusedChangeIsOnTheAlertPageNextTime) {
  // Set up before the host starts, and for a single write: the only task that the script creates
  // is the one refused.
  sim_.RefuseNextSets(cvtest::kTasksServlet, 1, "409", "Locked");
  std::string out = RunHost(home_.dir(), "trace\n" + Settings() +
                                             "start\nexplorer\nwait-idle 60000\n"
                                             "answer list=Memo2 BitBtn2\nmenu\n"
                                             // Nothing fetched the contacts before the click.
                                             "folder Contacts\nwait-idle 60000\nlist\n"
                                             // The server refuses the new task.
                                             "create Tasks IPM.Task \"Call the printer\" PSETID_Task:0x8101=0\n"
                                             "wait-idle 60000\n"
                                             "answer list=Memo2 BitBtn2\nmenu\nquit\n");
  // Zero alert lines at the first opening show that the line at the second comes from the refused
  // task. In the same way, Contacts shows 0 items when clicked and lists Tom Schulz after the
  // wait, so the click caused the fetch.
  EXPECT_TRUE(HostSaidInOrder(out, {"> menu", "control Memo2 memo lines=0", "> folder Contacts",
                                    "folder \"Contacts\" shown, 0 items", "debug: [rfld] - Folder has id=\"21\".",
                                    "wait-idle: idle", "> list", "list: Tom Schulz | tom.schulz@example.net | ",
                                    "> create Tasks", "wait-idle: idle", "> menu", "control Memo2 memo lines=1",
                                    "control Memo2 line 0 "}))
      << out;
  // Cut at the last menu command, so the text has to appear in the second dialog; a trace line
  // written when the task was refused would not count.
  const std::string second = out.substr(out.rfind("> menu"));
  EXPECT_NE(second.find("Failed to send task \"Call the printer\". HTTP=\"409\",Locked"), std::string::npos) << out;
}

}  // namespace
