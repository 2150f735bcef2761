/*
 * Drives the credentials dialog TForm_Cred through its widgets and checks what OK, Cancel and the
 * close box leave behind. Machine-wide values go into a hive file in a temporary home, the form is
 * built afterwards and picks them up, and the results are read from the current user's key. The
 * fake application records message boxes, so a refusal shows up as a text in its list. The last
 * test builds the form under a German locale and then again under the restored one.
 */
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <cstdlib>

#include "core/TRegs.h"
#include "extension/Unit_Credentials.h"
#include "fake_application.h"
#include "platform/i18n/i18n.h"
#include "platform/registry/registry.h"
#include "qt_app.h"
#include "support/temp_home.h"

using cvplatform::registry::Hive;
using cvplatform::registry::Key;

namespace {

constexpr char kSettings[] = "Software\\Halden\\cvlink";

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override { cvtest::QtApp(); }
  // Adds or overwrites the named values and leaves the rest of the key alone, so values from an
  // earlier call in the same test persist.
  void MachineKey(std::initializer_list<std::pair<const char*, const char*>> values) {
    auto key = Key::OpenFile(home_.machine_hive(), kSettings, true);
    ASSERT_TRUE(key);
    for (auto [n, v] : values) key->WriteString(n, v);
  }
  // Reads the raw registry value without going through TRegs; a missing key and a missing value
  // both give nullopt.
  std::optional<std::string> Stored(const char* name) {
    auto key = Key::Open(Hive::CurrentUser, kSettings, false);
    return key ? key->ReadString(name) : std::nullopt;
  }
  cvtest::TempHome home_;
  cvtest::FakeApplication app_;
};

TEST_F(Credentials, ShowsTheMachineServerAndCopiesTheMachineValuesOnOk) {
  MachineKey({{"cvip", "https://groupware.example:8443"}, {"useproxy", "y"}, {"updateserver", "http://updates"}});
  TForm_Cred form;
  form.show();
  EXPECT_EQ(form.Edit1->text(), "https://groupware.example:8443");
  EXPECT_FALSE(form.Edit1->isEnabled());
  EXPECT_TRUE(form.Edit1->isReadOnly());
  EXPECT_EQ(form.Edit3->echoMode(), QLineEdit::Password);
  form.Edit2->setText("alice");
  form.Edit3->setText("s3cret");
  form.BitBtn2->click();
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_TRUE(app_.boxes.empty());
  TRegs regs;
  EXPECT_EQ(regs.ReadString("", "username"), "alice");
  // TRegs hands back the clear text, so the protection has to be checked on the raw value below.
  EXPECT_EQ(regs.ReadString("", "password"), "s3cret");
  // The password is kept protected, never in the clear.
  auto raw = Stored("password");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("s3cret"), std::string::npos);
  EXPECT_EQ(regs.ReadString("", "cvip"), "https://groupware.example:8443");
  EXPECT_EQ(regs.ReadString("", "useproxy"), "y");
  EXPECT_EQ(regs.ReadString("", "updateserver"), "http://updates");
}

TEST_F(Credentials, EachEmptyFieldIsRefusedAndTheDialogStaysOpen) {
  // Each row lacks one input: the user name, the password, then the server address.
  struct Case {
    bool machine_cvip;
    const char* user;
    const char* password;
  } cases[] = {{true, "", "pw"}, {true, "alice", ""}, {false, "alice", "pw"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    // The fake application lives for the whole test; without this the second row would see two
    // boxes.
    app_.boxes.clear();
    if (c.machine_cvip) {
      MachineKey({{"cvip", "http://server"}});
    } else {
      MachineKey({{"useproxy", "n"}});  // a machine key without cvip
      // The earlier rows wrote cvip to the same hive file, and it would still be there for this
      // row.
      Key::OpenFile(home_.machine_hive(), kSettings, true)->DeleteValue("cvip");
    }
    TForm_Cred form;
    form.show();
    form.Edit2->setText(c.user);
    form.Edit3->setText(c.password);
    form.BitBtn2->click();
    EXPECT_EQ(app_.boxes, std::vector<std::string>{"Invalid values!"});
    EXPECT_TRUE(form.isVisible());
    // QDialog::Rejected is 0 as well, so the visibility check is what tells an open dialog from a
    // cancelled one.
    EXPECT_EQ(form.result(), 0);
    EXPECT_FALSE(Stored("username").has_value());
  }
}

TEST_F(Credentials, WithoutTheMachineKeyOkStoresNothing) {
  TForm_Cred form;
  form.show();
  EXPECT_EQ(form.Edit1->text(), "http://");
  form.Edit2->setText("alice");
  form.Edit3->setText("pw");
  form.BitBtn2->click();
  // With no machine key OK is accepted and stores nothing, whereas a key that merely lacks cvip
  // makes OK refuse.
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_FALSE(Stored("username").has_value());
  EXPECT_FALSE(Stored("password").has_value());
}

TEST_F(Credentials, CancelAndTheCloseBoxBothCancel) {
  MachineKey({{"cvip", "http://server"}});
  {
    TForm_Cred form;
    form.show();
    form.Edit2->setText("alice");
    form.Edit3->setText("pw");
    form.BitBtn1->click();
    EXPECT_EQ(form.result(), QDialog::Rejected);
  }
  {
    TForm_Cred form;
    form.show();
    form.close();
    EXPECT_EQ(form.result(), QDialog::Rejected);
  }
  EXPECT_FALSE(Stored("username").has_value());
}

TEST_F(Credentials, TextsComeFromTheGermanCatalogue) {
  const char* old = std::getenv("LANG");
  // setenv may invalidate the pointer from getenv, so the text is copied; afterwards the pointer
  // just tells whether LANG was set.
  std::string saved = old ? old : "";
  ::setenv("LANG", "de_DE.UTF-8", 1);
  cvplatform::i18n::Reload();
  {
    TForm_Cred form;
    EXPECT_EQ(form.PageControl1->tabText(0), "Authenfizierung");
    EXPECT_EQ(form.Label2->text(), "Benutzername");
    EXPECT_EQ(form.Label3->text(), "Passwort");
    EXPECT_EQ(form.BitBtn1->text(), "Abbrechen");
    EXPECT_EQ(form.windowTitle(), "CVlink");
  }
  if (old) ::setenv("LANG", saved.c_str(), 1); else ::unsetenv("LANG");
  cvplatform::i18n::Reload();
  TForm_Cred english;
  EXPECT_EQ(english.PageControl1->tabText(0), "Credentials");
}

}  // namespace
