// The mail-rules editor: rule rows of field, operator and value over a grid,
// the match mode and the action. Nothing reads the rules.
#pragma once

#include <QDialog>
#include <array>
#include <vector>

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QWidget;

class TForm_mailrules : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxRows = 1000;

  explicit TForm_mailrules(QWidget* parent = nullptr);

  QGroupBox* RadioGroup1;
  QWidget* Panel_parent;
  QTableWidget* StringGrid_mailrules;
  QPushButton *Button1, *Button2;
  QGroupBox* RadioGroup2;
  QComboBox* ComboBox1;
  QLineEdit *Edit1, *Edit2;
  QPushButton *BitBtn1, *Button3;

  void FillChoiceLists();
  void AddRuleRow(int row);
  // "&More": one more rule row, up to kMaxRows.
  void Button1Click();
  // "&Fewer": removes the last rule row.
  void Button2Click();
  int RuleRows() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormShow();

  QStringList fields_, operators_;
  // Per rule row: field box, operator box, value edit.
  std::vector<std::array<QWidget*, 3>> rows_;
  bool shown_ = false;
};
