/*
 * Shows the stored account settings and the alert list in a two-tab dialog and writes the settings
 * back on OK. Each show reloads the fields from TRegs and takes a fresh copy of AlertList; OK
 * stores the values and then updates the shared ServerInfo and UserName, so that memory and stored
 * settings agree. The flag password_edited_ ties the handlers together: it tells a password typed
 * by the user from one filled in by code, and so decides which password OK writes and whether a
 * restart is asked for.
 */
#include "extension/Unit_ZEDA_Menu.h"

#include <QFont>
#include <algorithm>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QTabWidget>

#include "core/TRegs.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "extension/Unit_FormPasswordChange.h"
#include "extension/Unit_Mailrules.h"
#include "extension/Unit_Translate.h"
#include "platform/ui/application.h"

namespace {

// Arial at 8 points, as 11 pixels.
QFont ArialFont(bool bold) {
  QFont f("Arial");
  f.setPixelSize(11);
  f.setBold(bold);
  return f;
}

QLabel* BoldLabel(const char* name, const char* text, QWidget* parent, int x, int y) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setFont(ArialFont(true));
  l->move(x, y);
  l->adjustSize();
  return l;
}

QLineEdit* ReadOnlyEdit(const char* name, const char* hint, QWidget* parent, int y) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setGeometry(143, y, 201, 21);
  // Disabled as well as read-only, so the field takes neither focus nor input; BitBtn_OKClick
  // still reads its text.
  e->setEnabled(false);
  e->setReadOnly(true);
  e->setToolTip(hint);
  // The light 3D colour of a read-only field.
  QPalette p = e->palette();
  p.setColor(QPalette::Base, QColor(0xE3, 0xE3, 0xE3));
  e->setPalette(p);
  return e;
}

}  // namespace

TForm_ZEDA_Menu::TForm_ZEDA_Menu(QWidget* parent) : QDialog(parent) {
  setObjectName("Form_ZEDA_Menu");
  setWindowTitle("Outlook Corvista");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                 Qt::WindowCloseButtonHint);
  resize(369, 344);
  setWindowIcon(QIcon(QPixmap(":/cvlink/banner.jpg")));

  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setGeometry(0, 0, 369, 81);
  Image1->setPixmap(QPixmap(":/cvlink/banner.jpg"));
  Image1->setScaledContents(true);

  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName("PageControl1");
  PageControl1->setGeometry(1, 79, 364, 227);

  auto* general = new QWidget;
  general->setObjectName("TabSheet1");
  PageControl1->addTab(general, "General");
  Label4 = new QLabel(
      "You are only able to change the password. If you want to change the Server IP or the username you must "
      "deinstall CVlink, because every item in Outlook stores the URL with the username.",
      general);
  Label4->setObjectName("Label4");
  Label4->setFont(ArialFont(false));
  Label4->setWordWrap(true);
  Label4->setGeometry(16, 16, 322, 42);
  // A wider substitute font needs more lines: the label grows downwards.
  Label4->resize(322, std::max(42, Label4->heightForWidth(322)));
  Label1 = BoldLabel("Label1", "CV Server IP", general, 16, 80);
  Label2 = BoldLabel("Label2", "CV Username", general, 16, 112);
  Label3 = BoldLabel("Label3", "CV Password", general, 16, 144);
  Edit_url = ReadOnlyEdit("Edit_url", "Please enter the CV Server IP", general, 80);
  Edit_username = ReadOnlyEdit("Edit_username", "Please enter your CV Username. ", general, 112);
  Edit_password = new QLineEdit(general);
  Edit_password->setObjectName("Edit_password");
  Edit_password->setGeometry(143, 144, 106, 21);
  Edit_password->setEchoMode(QLineEdit::Password);
  Edit_password->setToolTip("Please enter your CV Password.");
  // textChanged also fires when code sets the text, so a method that fills this field must reset
  // the flag afterwards, as FormShow does, or block the signal, as Button2Click does.
  connect(Edit_password, &QLineEdit::textChanged, this, [this] { Edit_passwordChange(); });
  Button2 = new QPushButton("Change", general);
  Button2->setObjectName("Button2");
  Button2->setGeometry(256, 144, 89, 21);
  Button2->hide();
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });

  auto* alert = new QWidget;
  alert->setObjectName("TabSheet2");
  PageControl1->addTab(alert, "Alert");
  Memo2 = new QPlainTextEdit(alert);
  Memo2->setObjectName("Memo2");
  Memo2->setGeometry(0, 0, 361, 193);
  Memo2->setReadOnly(true);
  Memo2->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo2->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont memo("Arial");
  memo.setPixelSize(9);
  Memo2->setFont(memo);

  BitBtn_OK = new QPushButton("OK", this);
  BitBtn_OK->setObjectName("BitBtn_OK");
  BitBtn_OK->setGeometry(8, 312, 113, 25);
  BitBtn_OK->setDefault(true);
  BitBtn2 = new QPushButton("Close", this);
  BitBtn2->setObjectName("BitBtn2");
  BitBtn2->setGeometry(248, 312, 115, 25);
  BitBtn2->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
  connect(BitBtn_OK, &QPushButton::clicked, this, [this] { BitBtn_OKClick(); });
  connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(); });

  // Comes last, because the translation needs the controls to exist.
  FormCreate();
}

void TForm_ZEDA_Menu::FormCreate() {
  TranslateComponent(this);
  // BoldLabel sized these for the English text; a translated caption may be longer and would be
  // cut off.
  for (QLabel* l : {Label1, Label2, Label3}) l->adjustSize();
}

void TForm_ZEDA_Menu::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
}

// Runs at every show, so unsaved text from an earlier showing is replaced by the stored values.
void TForm_ZEDA_Menu::FormShow() {
  PageControl1->setCurrentIndex(0);
  TRegs regs;
  Edit_username->setText(QString::fromStdString(regs.ReadString("", kRegUserName)));
  // The stored password is shown masked only.
  Edit_password->setText(QString::fromStdString(regs.ReadString("", kRegPassword)));
  Edit_url->setText(QString::fromStdString(regs.ReadString("", kRegServer)));
  // Must follow the setText calls: filling the password above may have set the flag through
  // textChanged.
  password_edited_ = false;
  QStringList lines;
  {
    // The lock covers only the copying; the memo is filled after its release, so that a thread
    // waiting for the list is not held up by the display.
    TLockGuard lock(AlertLock);
    for (const auto& line : AlertList.Lines()) lines << QString::fromStdString(line);
  }
  Memo2->setPlainText(lines.join('\n'));
  PageControl1->setCurrentIndex(0);
}

void TForm_ZEDA_Menu::Edit_passwordChange() { password_edited_ = true; }

void TForm_ZEDA_Menu::BitBtn_OKClick() {
  const std::string username = Edit_username->text().toStdString();
  // A password the user did not edit is the stored one, which may have
  // changed since the dialog was shown (a password change the server
  // accepted late): OK never puts an older one back.
  const std::string password =
      password_edited_ ? Edit_password->text().toStdString() : TRegs().ReadString("", kRegPassword);
  const std::string url = Edit_url->text().toStdString();
  // With any of the three empty, nothing is written and the dialog stays open.
  if (username.empty() || password.empty() || url.empty()) return;
  TRegs regs;
  regs.WriteString("", kRegUserName, username);
  regs.WriteString("", kRegPassword, password);
  regs.WriteString("", kRegServer, url);
  // After the stored values come the ones in memory: the three fields of ServerInfo in one Update
  // call, then the user name, which the folder page reads as its login.
  ServerInfo.Update([&](TURLInfo& info) {
    info.Server = url;
    info.UserName = username;
    info.Password = password;
  });
  UserName.Set(username);
  // An unedited password asks for no restart, even when the stored one has changed since the
  // dialog was shown.
  if (password_edited_) {
    cvplatform::ui::Application().MessageBox(TranslateText("Please restart your Outlook!"), "Outlook Corvista",
                                             cvplatform::ui::MessageKind::Information);
  }
  accept();
}

void TForm_ZEDA_Menu::BitBtn2Click() { reject(); }

void TForm_ZEDA_Menu::Button2Click() {
  TForm_PasswdChange dialog(this);
  dialog.exec();
  // Without an accepted change the field keeps what it shows, a half-typed password included.
  if (!dialog.Changed()) return;
  // The server took a new password and it is stored: the field shows it, so
  // that OK stores it again rather than the old one. Filling the field is no
  // edit of the user's.
  QSignalBlocker quiet(Edit_password);
  Edit_password->setText(QString::fromStdString(TRegs().ReadString("", kRegPassword)));
}

void TForm_ZEDA_Menu::Button4Click() {
  // The editor lives on the stack and exec blocks until it closes, so its rule rows are gone on
  // return.
  TForm_mailrules dialog(this);
  dialog.exec();
}
