#include "extension/Unit_FormPasswordChange.h"

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "core/TRegs.h"
#include "core/TxmlParserMS.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "extension/Unit_mailrules_handler.h"
#include "platform/ui/application.h"

namespace {

void Message(const std::string& text) {
  cvplatform::ui::Application().MessageBox(text, "CVlink", cvplatform::ui::MessageKind::Information);
}

// True when the answer is a standard XML-RPC answer whose value is the
// boolean true.
bool AnswerIsTrue(TMemoryStream& answer) {
  auto root = ReadXmlRpcAnswer(answer);
  TxmlNode* value = XmlRpcResultValue(root.get());
  TxmlNode* boolean = value ? value->FindChild("boolean") : nullptr;
  return boolean && boolean->Text == "1";
}

}  // namespace

TForm_PasswdChange::TForm_PasswdChange(QWidget* parent) : QDialog(parent) {
  setObjectName("Form_PasswdChange");
  setWindowTitle("CVlink");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(291, 158);
  QFont bold("Arial");
  bold.setBold(true);
  const char* names[] = {"Label1", "Label2", "Label3"};
  const char* texts[] = {"Old password", "New password", "Confirm password"};
  const char* edits[] = {"Edit1", "Edit2", "Edit3"};
  const int rows[] = {16, 56, 80};
  QLabel** labels[] = {&Label1, &Label2, &Label3};
  QLineEdit** fields[] = {&Edit1, &Edit2, &Edit3};
  for (int i = 0; i < 3; ++i) {
    auto* l = new QLabel(texts[i], this);
    l->setObjectName(names[i]);
    l->setFont(bold);
    l->move(16, rows[i]);
    l->adjustSize();
    *labels[i] = l;
    auto* e = new QLineEdit(this);
    e->setObjectName(edits[i]);
    e->setGeometry(144, rows[i], 121, 21);
    e->setEchoMode(QLineEdit::Password);
    *fields[i] = e;
  }
  Button2 = new QPushButton("Ok", this);
  Button2->setObjectName("Button2");
  Button2->setGeometry(16, 120, 75, 25);
  Button2->setDefault(true);
  Button1 = new QPushButton("Cancel", this);
  Button1->setObjectName("Button1");
  Button1->setGeometry(192, 120, 75, 25);
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  if (parent) move(parent->geometry().center() - rect().center());
}

void TForm_PasswdChange::Button2Click() {
  TRegs regs;
  const std::string stored = regs.ReadString("", kRegPassword);
  const std::string old_password = Edit1->text().toStdString();
  const std::string new_password = Edit2->text().toStdString();
  if (stored != old_password || new_password != Edit3->text().toStdString()) {
    Message("The passwords doesnt match!");
    accept();
    return;
  }
  TMemoryStream answer;
  int status = SendXmlRpcCall("Sys.changeCVUserPassword", {regs.ReadString("", kRegUserName), new_password}, answer);
  if (status == -1) {
    // The settings are missing: no request was made.
    accept();
    return;
  }
  if (status == 200 && AnswerIsTrue(answer)) {
    // The server took the new password: the settings and the running add-in follow it.
    regs.WriteString("", kRegPassword, new_password);
    ServerInfo.Update([&](TURLInfo& info) { info.Password = new_password; });
  } else {
    Message("The password could not be changed.");
  }
  accept();
}

void TForm_PasswdChange::Button1Click() { reject(); }
