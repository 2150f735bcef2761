/*
 * Asks for a user name and password and, on OK, stores them through TRegs together with the
 * server, proxy and update-server values of the machine-wide key. The constructor builds the
 * widgets and then translates them; each show centres the dialog and reads the server address
 * again. OK ends in accept() once the three fields are filled, Cancel in reject(), so the dialog's
 * result tells the caller which it was.
 */
#include "extension/Unit_Credentials.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>

#include "core/TRegs.h"
#include "extension/Unit_Translate.h"
#include "platform/registry/registry.h"
#include "platform/ui/application.h"

namespace {


// Opened anew for each use; both callers test the optional and skip their registry work when it is
// empty.
std::optional<cvplatform::registry::Key> OpenMachineKey() {
  return cvplatform::registry::Key::Open(cvplatform::registry::Hive::LocalMachine, std::string(kSettingsKey), false);
}

QLabel* BoldLabel(const char* name, const char* text, QWidget* parent, int x, int y) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  QFont f("Arial");
  f.setBold(true);
  l->setFont(f);
  l->move(x, y);
  // Sized only after the bold font is set, since the size hint depends on the font.
  l->adjustSize();
  return l;
}

QLineEdit* Edit(const char* name, QWidget* parent, int x, int y) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setGeometry(x, y, 200, 21);
  return e;
}

}  // namespace

TForm_Cred::TForm_Cred(QWidget* parent) : QDialog(parent) {
  setObjectName("Form_Cred");
  setWindowTitle("CVlink");
  setWindowFlags(Qt::Dialog | Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(369, 296);

  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setGeometry(0, 0, 369, 73);
  Image1->setPixmap(QPixmap(":/cvlink/banner.jpg"));

  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName("PageControl1");
  PageControl1->setGeometry(8, 80, 353, 177);
  // Made without a parent because addTab hands it to the tab widget, which then owns the page and
  // the fields on it.
  auto* page = new QWidget;
  page->setObjectName("TabSheet1");
  PageControl1->addTab(page, "Credentials");

  Label1 = BoldLabel("Label1", "Server URL", page, 16, 24);
  Label2 = BoldLabel("Label2", "Username", page, 16, 64);
  Label3 = BoldLabel("Label3", "Password", page, 16, 104);
  Edit1 = Edit("Edit1", page, 128, 20);
  Edit1->setText("http://");
  Edit1->setEnabled(false);
  Edit1->setReadOnly(true);
  Edit2 = Edit("Edit2", page, 128, 60);
  Edit3 = Edit("Edit3", page, 128, 100);
  Edit3->setEchoMode(QLineEdit::Password);
  CheckBox1 = new QCheckBox("Save my password", page);
  CheckBox1->setObjectName("CheckBox1");
  CheckBox1->move(128, 128);
  CheckBox1->adjustSize();

  BitBtn1 = new QPushButton("Cancel", this);
  BitBtn1->setObjectName("BitBtn1");
  BitBtn1->setGeometry(8, 264, 113, 25);
  BitBtn2 = new QPushButton("OK", this);
  BitBtn2->setObjectName("BitBtn2");
  BitBtn2->setGeometry(248, 264, 113, 25);
  BitBtn2->setDefault(true);
  connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
  connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(); });

  // Must come last: the translation works on child widgets that have to exist by then.
  FormCreate();
}

void TForm_Cred::FormCreate() {
  TranslateComponent(this);
  // The labels' widths follow their translated texts.
  for (QWidget* w : {static_cast<QWidget*>(Label1), static_cast<QWidget*>(Label2), static_cast<QWidget*>(Label3),
                     static_cast<QWidget*>(CheckBox1)})
    w->adjustSize();
}

void TForm_Cred::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
}

void TForm_Cred::FormShow() {
  // Subtracting the dialog's own centre gives its top-left corner: on a free area of 1920x1040 at
  // 0,0 that is (959,519) - (184,147) = (775,372).
  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  // Without the key the constructor's text stays; with the key but no server value the field
  // becomes empty, and BitBtn2Click then refuses OK.
  if (auto key = OpenMachineKey()) Edit1->setText(QString::fromStdString(key->ReadString(kRegServer).value_or("")));
}

void TForm_Cred::BitBtn1Click() { reject(); }

void TForm_Cred::BitBtn2Click() {
  // An incomplete form keeps the dialog open with the typed text intact.
  if (Edit1->text().isEmpty() || Edit2->text().isEmpty() || Edit3->text().isEmpty()) {
    cvplatform::ui::Application().MessageBox("Invalid values!", "CVlink", cvplatform::ui::MessageKind::Information);
    return;
  }
  try {
    if (auto key = OpenMachineKey()) {
      TRegs regs;
      regs.WriteString("", kRegUserName, Edit2->text().toStdString());
      regs.WriteString("", kRegPassword, Edit3->text().toStdString());
      // Copied from the machine key, not from Edit1; a missing value is written as an empty
      // string.
      regs.WriteString("", kRegServer, key->ReadString(kRegServer).value_or(""));
      regs.WriteString("", kRegUseProxy, key->ReadString(kRegUseProxy).value_or(""));
      regs.WriteString("", kRegUpdateServer, key->ReadString(kRegUpdateServer).value_or(""));
    }
  } catch (...) {
    // What was written before the error stays.
  }
  accept();
}
