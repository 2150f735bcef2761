// The settings dialog of the add-in's menu item: the server address and the
// user name (read-only), the password, and the list of objects the server
// refused.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

class TForm_ZEDA_Menu : public QDialog {
  Q_OBJECT
 public:
  explicit TForm_ZEDA_Menu(QWidget* parent = nullptr);

  QLabel* Image1;
  QTabWidget* PageControl1;
  QLabel *Label1, *Label2, *Label3, *Label4;
  QLineEdit *Edit_url, *Edit_username, *Edit_password;
  QPushButton* Button2;
  QPlainTextEdit* Memo2;
  QPushButton *BitBtn_OK, *BitBtn2;

  // Opens the password-change dialog; the button that would call it stays hidden.
  void Button2Click();
  // Opens the mail-rules editor; no control calls it.
  void Button4Click();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormCreate();
  void FormShow();
  void Edit_passwordChange();
  void BitBtn_OKClick();
  void BitBtn2Click();

  bool password_edited_ = false;
};
