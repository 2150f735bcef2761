// The first-run dialog: the user types a user name and a password; the server
// address and the proxy switch come from the machine-wide settings key.
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

class TForm_Cred : public QDialog {
  Q_OBJECT
 public:
  explicit TForm_Cred(QWidget* parent = nullptr);

  QLabel* Image1;
  QTabWidget* PageControl1;
  QLabel *Label1, *Label2, *Label3;
  QLineEdit *Edit1, *Edit2, *Edit3;
  QCheckBox* CheckBox1;
  QPushButton *BitBtn1, *BitBtn2;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormCreate();
  void FormShow();
  void BitBtn1Click();
  void BitBtn2Click();
};
