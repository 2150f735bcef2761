/*
 * Lays out the mail-rules dialog in code and manages its rule rows. The constructor creates the
 * fixed controls; the first show fills the choice lists and adds row 0, and two buttons then add
 * or remove rows at the end. Each row exists twice, as cell widgets in the grid and as pointers in
 * rows_, and the two must grow and shrink together. The choice lists have to be filled before a
 * row is built, since AddRuleRow copies them into its boxes.
 */
#include "extension/Unit_Mailrules.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <algorithm>

namespace {

// A captioned group of radio buttons spread evenly over its box, in columns,
// the first one checked.
QGroupBox* RadioGroup(const char* name, const char* caption, const QStringList& items, int columns, QWidget* parent,
                      const QRect& geometry) {
  auto* group = new QGroupBox(caption, parent);
  group->setObjectName(name);
  group->setGeometry(geometry);
  // The items must not be empty and columns must be at least 1, since both counts end up as
  // divisors. The row count rounds up: 4 items in 1 column give 4 rows, 2 items in 2 columns give
  // 1.
  const int rows = (static_cast<int>(items.size()) + columns - 1) / columns;
  const int top = group->fontMetrics().height() + 2;
  const int row_height = std::max(1, (geometry.height() - top - 2) / rows);
  // With a width of 449 and 2 columns this is (449 - 16) / 2 = 216, so the second button starts at
  // x = 8 + 216 = 224.
  const int column_width = (geometry.width() - 16) / columns;
  for (int i = 0; i < items.size(); ++i) {
    auto* b = new QRadioButton(items[i], group);
    b->setObjectName(QString("%1_%2").arg(name).arg(i));
    b->setChecked(i == 0);
    // A button gets no more height than its size hint; what is left of the row is split above and
    // below it.
    const int height = std::min(row_height, b->sizeHint().height());
    b->setGeometry(8 + (i % columns) * column_width, top + (i / columns) * row_height + (row_height - height) / 2,
                   column_width, height);
  }
  return group;
}

}  // namespace

TForm_mailrules::TForm_mailrules(QWidget* parent) : QDialog(parent) {
  setObjectName("Form_mailrules");
  setWindowTitle("Outlook Corvista");
  resize(472, 526);

  RadioGroup1 = RadioGroup("RadioGroup1", "For incoming messages that:",
                           {"Match all of the following", "Match any of the following"}, 2, this,
                           QRect(8, 8, 449, 41));

  Panel_parent = new QWidget(this);
  Panel_parent->setObjectName("Panel_parent");
  Panel_parent->setGeometry(8, 55, 449, 178);
  StringGrid_mailrules = new QTableWidget(0, 3, Panel_parent);
  StringGrid_mailrules->setObjectName("StringGrid_mailrules");
  StringGrid_mailrules->setGeometry(0, 0, 449, 178);
  StringGrid_mailrules->horizontalHeader()->hide();
  StringGrid_mailrules->verticalHeader()->hide();
  StringGrid_mailrules->verticalHeader()->setDefaultSectionSize(24);
  StringGrid_mailrules->setSelectionBehavior(QAbstractItemView::SelectRows);
  for (int c = 0; c < 3; ++c) StringGrid_mailrules->setColumnWidth(c, 140);

  Button1 = new QPushButton("&More", this);
  Button1->setObjectName("Button1");
  Button1->setGeometry(8, 240, 75, 25);
  Button2 = new QPushButton("&Fewer", this);
  Button2->setObjectName("Button2");
  Button2->setGeometry(88, 240, 75, 25);
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });

  RadioGroup2 = RadioGroup("RadioGroup2", " Perform this action ",
                           {"Move mail to folder", "Forward mail to", "Reject with following reason", "Discard mail"}, 1,
                           this, QRect(8, 280, 449, 161));
  ComboBox1 = new QComboBox(this);
  ComboBox1->setObjectName("ComboBox1");
  ComboBox1->setGeometry(240, 304, 145, 21);
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName("Edit1");
  Edit1->setGeometry(240, 336, 145, 21);
  Edit2 = new QLineEdit(this);
  Edit2->setObjectName("Edit2");
  Edit2->setGeometry(240, 376, 145, 21);

  BitBtn1 = new QPushButton("Abort", this);
  BitBtn1->setObjectName("BitBtn1");
  BitBtn1->setGeometry(8, 456, 75, 25);
  connect(BitBtn1, &QPushButton::clicked, this, [this] { reject(); });
  Button3 = new QPushButton("Save", this);
  Button3->setObjectName("Button3");
  Button3->setGeometry(360, 456, 75, 25);
  if (parent) move(parent->geometry().center() - rect().center());
}

void TForm_mailrules::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
}

void TForm_mailrules::FormShow() {
  // The rows are set up once: without the flag, showing the dialog again would cut the list back
  // to one fresh row.
  if (shown_) return;
  shown_ = true;
  FillChoiceLists();
  StringGrid_mailrules->setRowCount(1);
  AddRuleRow(0);
}

void TForm_mailrules::FillChoiceLists() {
  fields_ = {"Subject", "Sender", "Body", "Date", "Status", "To", "Cc", "Customize..."};
  operators_ = {"contains", "contains (Regexp)", "equals", "not equals", "contains not", "contains not (Regexp)"};
}

void TForm_mailrules::AddRuleRow(int row) {
  auto* field = new QComboBox(Panel_parent);
  field->addItems(fields_);
  auto* op = new QComboBox(Panel_parent);
  op->addItems(operators_);
  auto* value = new QLineEdit(Panel_parent);
  std::array<QWidget*, 3> controls{field, op, value};
  for (int c = 0; c < 3; ++c) {
    // Over the cell, 3 pixels right and down, as high as the row.
    controls[c]->setObjectName(QString("Rule%1_%2").arg(row).arg(c));
    // setCellWidget makes the table the owner, so rows_ holds plain pointers that are valid only
    // as long as the grid row exists.
    StringGrid_mailrules->setCellWidget(row, c, controls[c]);
    controls[c]->setContentsMargins(3, 3, 0, 0);
    controls[c]->raise();
  }
  if (static_cast<int>(rows_.size()) <= row) rows_.resize(row + 1);
  rows_[row] = controls;
}

void TForm_mailrules::Button1Click() {
  const int rows = StringGrid_mailrules->rowCount();
  if (rows >= kMaxRows) return;
  // The grid row has to exist before AddRuleRow fills its cells; the old count is the new row's
  // index.
  StringGrid_mailrules->setRowCount(rows + 1);
  AddRuleRow(rows);
}

void TForm_mailrules::Button2Click() {
  const int rows = StringGrid_mailrules->rowCount();
  if (rows == 0) return;
  // The row's controls are freed with it.
  StringGrid_mailrules->removeRow(rows - 1);
  // Drops the pointers to the widgets removed above, so that rows_ keeps no dangling entry. Row 0
  // may go too; "&More" then starts again from there.
  rows_.resize(rows - 1);
}

int TForm_mailrules::RuleRows() const { return StringGrid_mailrules->rowCount(); }
