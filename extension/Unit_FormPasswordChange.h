// The password-change dialog: the old password, the new one twice; the
// server is asked to change it, and only its yes changes the stored password.
#pragma once

#include <QDialog>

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

  // "Ok": checks the fields, sends the change, closes.
  void Button2Click();
  // "Cancel": closes without a request.
  void Button1Click();
};
