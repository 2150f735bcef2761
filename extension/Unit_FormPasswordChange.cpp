#include "extension/Unit_FormPasswordChange.h"

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <thread>

#include "core/TLiveThreads.h"
#include "core/TRegs.h"
#include "core/TxmlParserMS.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_debugging.h"
#include "extension/Unit_mailrules_handler.h"
#include "sync/TWorkerThread.h"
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
  wait_.setSingleShot(true);
  connect(&wait_, &QTimer::timeout, this, [this] { TimedOut(); });
  if (parent) move(parent->geometry().center() - rect().center());
}

void TForm_PasswdChange::Button2Click() {
  if (waiting_) return;
  TRegs regs;
  const std::string stored = regs.ReadString("", kRegPassword);
  const std::string old_password = Edit1->text().toStdString();
  const std::string new_password = Edit2->text().toStdString();
  if (stored != old_password || new_password != Edit3->text().toStdString()) {
    Message("The passwords doesnt match!");
    accept();
    return;
  }
  TURLInfo settings;
  if (!PrepareRequestRecord(settings)) {
    // The settings are missing: no request is made.
    accept();
    return;
  }
  const int serial = ++serial_;
  waiting_ = true;
  SetBusy(true);
  wait_.start(AnswerWaitMs);
  QPointer<TForm_PasswdChange> self(this);
  // The request may take long against a server that does not answer: it runs
  // on a thread of its own, and only its result comes back to this thread.
  std::thread([self, serial, user = settings.UserName, new_password] {
    TLiveThreads::Scope live;
    TMemoryStream answer;
    const int status = SendXmlRpcCall("Sys.changeCVUserPassword", {user, new_password}, answer);
    const bool accepted = status == 200 && AnswerIsTrue(answer);
    if (accepted) {
      // The server's password is the new one from now on, whether or not the
      // dialog still waits: the settings and the running add-in follow it.
      TRegs().WriteString("", kRegPassword, new_password);
      ServerInfo.Update([&](TURLInfo& info) { info.Password = new_password; });
    } else {
      debug_write("The password change was not accepted: " + std::to_string(status));
    }
    cvplatform::ui::RunOnGuiThread([self, serial, accepted] {
      if (self && self->serial_ == serial) self->Answered(accepted);
    });
  }).detach();
}

void TForm_PasswdChange::Answered(bool accepted) {
  wait_.stop();
  waiting_ = false;
  SetBusy(false);
  changed_ = accepted;
  if (!accepted) Message("The password could not be changed.");
  accept();
}

void TForm_PasswdChange::TimedOut() {
  // A later answer is no longer shown (a yes still stores the new password).
  ++serial_;
  waiting_ = false;
  SetBusy(false);
  Message("The server did not answer in time.");
  accept();
}

void TForm_PasswdChange::SetBusy(bool busy) {
  for (QWidget* w : std::initializer_list<QWidget*>{Edit1, Edit2, Edit3, Button2}) w->setEnabled(!busy);
}

void TForm_PasswdChange::Button1Click() { reject(); }

void TForm_PasswdChange::reject() {
  wait_.stop();
  ++serial_;
  waiting_ = false;
  QDialog::reject();
}
