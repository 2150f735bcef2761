// The password-change dialog: the old password, the new one twice; the
// server is asked to change it, and only its yes changes the stored password.
// The request runs on a thread of its own while the dialog stays responsive;
// the dialog waits for the answer at most AnswerWaitMs.
#pragma once

#include <QDialog>
#include <QTimer>

class QLabel;
class QLineEdit;
class QPushButton;

class TForm_PasswdChange : public QDialog {
  Q_OBJECT
 public:
  explicit TForm_PasswdChange(QWidget* parent = nullptr);

  QLabel *Label1, *Label2, *Label3;
  QLineEdit *Edit1, *Edit2, *Edit3;
  QPushButton *Button1, *Button2;

  // "Ok": checks the fields and sends the change; the dialog closes when the
  // server has answered (or at once when the fields do not match or the
  // settings are missing).
  void Button2Click();
  // "Cancel": closes without a request; an answer still to come is not waited for.
  void Button1Click();

  // A request is on its way and the dialog waits for it.
  bool Waiting() const { return waiting_; }
  // The server accepted the new password (stored by then).
  bool Changed() const { return changed_; }

  // How long the dialog waits for the server's answer.
  int AnswerWaitMs = 30000;

  // Cancel, Esc and the close box: an answer still to come is not shown.
  void reject() override;

 private:
  // On the dialog's thread: the request's end (whether the server said yes),
  // or the end of the wait.
  void Answered(bool accepted);
  void TimedOut();
  void SetBusy(bool busy);

  // Numbers the requests; an answer for an earlier one is not shown.
  int serial_ = 0;
  QTimer wait_;
  bool waiting_ = false;
  bool changed_ = false;
};
