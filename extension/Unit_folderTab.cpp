/*
 * Shows a folder's permission text as an editable grid and turns the grid back into text.
 * LoadPermissions splits the text into six parallel lists, one element per grid row. Selecting a
 * row passes its values through ShowRights to the controls; a click on a control goes back through
 * StoreRights into the lists, from which BuildPermissions writes the text. LevelFromRights derives
 * the level name from the controls. An add panel replaces the editor while users and groups are
 * chosen. Grid rows and lists must grow and shrink together, since the row number is the index
 * into each list.
 */
#include "extension/Unit_folderTab.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <algorithm>
#include <exception>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_Permissionparser.h"
#include "core/Unit_debugging.h"
#include "core/Unit_groupuser.h"
#include "extension/Unit_Translate.h"

TForm_FolderTab* FolderTabForm = nullptr;

namespace {

// The suffix that marks a group among the names of the grid and the lists.
constexpr char kGroupSuffix[] = " (group)";

// Item data of the add panel's lists: the entry's user or group id, and
// whether it names a group.
constexpr int kEntityRole = Qt::UserRole;
constexpr int kGroupRole = Qt::UserRole + 1;

// The controls each level sets (after all were cleared); E and D are the
// radio groups " &Edit items " and " De&lete items ": 0 None, 1 Own, 2 All.
struct Level {
  const char* name;
  bool create, read_all, read_own, subfolders, owner, visible;
  int edit, del;
};
// The index is also the level's position in ComboBox1, and LevelFromRights names index 8 directly,
// so a reordered table needs both kept in step. Columns after the name: create, read all, read
// own, subfolders, owner, visible, edit, delete.
constexpr Level kLevels[] = {
    {"None", false, false, false, false, false, true, 0, 0},
    {"Level 1", true, false, false, false, false, true, 0, 0},
    {"Level 2", false, true, true, false, false, true, 0, 0},
    {"Level 3", true, true, true, false, false, true, 0, 1},
    {"Level 4", true, true, true, false, false, true, 1, 1},
    {"Level 5", true, true, true, true, false, true, 1, 1},
    {"Level 6", true, true, true, false, false, true, 2, 2},
    {"Level 7", true, true, true, true, false, true, 2, 2},
    {"Level 8 (Owner)", true, true, true, true, true, true, 2, 2},
};
constexpr char kCustom[] = "Custom";

// The radio index of a write or delete right: "128" or "4" All, "2" Own.
int RadioOfRight(const std::string& right) {
  if (right == "128" || right == "4") return 2;
  if (right == "2") return 1;
  return 0;
}

// Writes "4" for All, so a right loaded as "128" becomes "4" once StoreRights runs for its row.
const char* RightOfRadio(int index) { return index == 2 ? "4" : index == 1 ? "2" : "0"; }

bool IsAdminKind(const std::string& kind) { return kind == "admin_user" || kind == "admin_group"; }
bool IsUserKind(const std::string& kind) { return kind == "admin_user" || kind == "user" || kind == "owner"; }
bool IsGroupKind(const std::string& kind) {
  return kind == "admin_group" || kind == "group" || kind == "share_group";
}

QCheckBox* MakeCheckBox(const char* name, const char* caption, QWidget* parent, int x, int y) {
  auto* c = new QCheckBox(caption, parent);
  c->setObjectName(name);
  c->setGeometry(x, y, 161, 19);
  return c;
}

QGroupBox* MakeRadioGroup(const char* name, const char* caption, QWidget* parent, int x, int y,
                          QButtonGroup*& buttons) {
  auto* g = new QGroupBox(caption, parent);
  g->setObjectName(name);
  g->setGeometry(x, y, 157, 89);
  // The ids 0, 1 and 2 are the radio indexes that kLevels and RadioOfRight use. The group box owns
  // the button group, so the caller's pointer lives as long as the box.
  buttons = new QButtonGroup(g);
  int id = 0;
  for (const char* item : {"None", "Own", "All"}) {
    auto* r = new QRadioButton(item, g);
    r->setGeometry(10, 20 + 21 * id, 137, 19);
    buttons->addButton(r, id++);
  }
  return g;
}

// Inserts the item in alphabetical order, letter case ignored (the user list
// is kept sorted).
void InsertSorted(QListWidget* list, QListWidgetItem* item) {
  // Equal names go after those already there; if no greater name follows, the index ends at
  // count() and the item is appended. The list becomes its owner.
  int at = 0;
  while (at < list->count() && QString::compare(list->item(at)->text(), item->text(), Qt::CaseInsensitive) <= 0) ++at;
  list->insertItem(at, item);
}

QLabel* MakePanel(const char* name, const char* caption, QWidget* parent, const QRect& where) {
  auto* p = new QLabel(caption, parent);
  p->setObjectName(name);
  p->setGeometry(where);
  p->setFrameStyle(QFrame::Panel | QFrame::Raised);
  return p;
}

QPushButton* MakeButton(const char* name, const char* caption, QWidget* parent, const QRect& where) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  b->setGeometry(where);
  return b;
}

}  // namespace

TForm_FolderTab::TForm_FolderTab(QWidget* parent) : QWidget(parent) {
  setObjectName("Form_FolderTab");
  resize(367, 415);

  Label1 = new QLabel("Name :", this);
  Label1->setObjectName("Label1");
  Label1->move(8, 8);
  Label2 = new QLabel("Permission Level :", this);
  Label2->setObjectName("Label2");
  Label2->move(160, 8);

  ValueListEditor1 = new QTableWidget(0, 2, this);
  ValueListEditor1->setObjectName("ValueListEditor1");
  ValueListEditor1->setGeometry(8, 26, 351, 129);
  ValueListEditor1->horizontalHeader()->hide();
  ValueListEditor1->verticalHeader()->hide();
  ValueListEditor1->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  ValueListEditor1->setColumnWidth(0, 150);
  ValueListEditor1->setColumnWidth(1, 165);
  ValueListEditor1->verticalHeader()->setDefaultSectionSize(18);
  ValueListEditor1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ValueListEditor1->setSelectionBehavior(QAbstractItemView::SelectRows);
  ValueListEditor1->setSelectionMode(QAbstractItemView::SingleSelection);
  // Follows the current cell rather than clicks, so the arrow keys update the controls too. Code
  // that adds or removes rows blocks this signal while the grid and the lists differ.
  connect(ValueListEditor1, &QTableWidget::currentCellChanged, this, [this] { ValueListEditor1Click(); });

  Panel1 = MakePanel("Panel1", " ", this, QRect(8, 160, 351, 29));
  Button2 = MakeButton("Button2", "A&dd...", Panel1, QRect(160, 3, 91, 23));
  Button3 = MakeButton("Button3", "Remo&ve", Panel1, QRect(255, 3, 91, 23));
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });

  GroupBox1 = new QGroupBox(" Permissions ", this);
  GroupBox1->setObjectName("GroupBox1");
  GroupBox1->setGeometry(8, 196, 351, 211);
  Label3 = new QLabel("Permission Level:", GroupBox1);
  Label3->setObjectName("Label3");
  Label3->move(10, 26);
  ComboBox1 = new QComboBox(GroupBox1);
  ComboBox1->setObjectName("ComboBox1");
  ComboBox1->setGeometry(150, 22, 189, 22);
  for (const Level& l : kLevels) ComboBox1->addItem(l.name);
  ComboBox1->addItem(kCustom);
  // activated comes from the user's choice only; the setCurrentIndex calls in this class do not
  // reach ComboBox1Change, which would overwrite the row's rights.
  connect(ComboBox1, &QComboBox::activated, this, [this] { ComboBox1Change(); });

  CheckBox1 = MakeCheckBox("CheckBox1", "&Create items", GroupBox1, 10, 54);
  CheckBox2 = MakeCheckBox("CheckBox2", "Read all &items", GroupBox1, 10, 75);
  CheckBox7 = MakeCheckBox("CheckBox7", "Read &own items", GroupBox1, 10, 96);
  CheckBox3 = MakeCheckBox("CheckBox3", "Create &subfolders", GroupBox1, 182, 54);
  CheckBox4 = MakeCheckBox("CheckBox4", "&Folder owner", GroupBox1, 182, 75);
  CheckBox6 = MakeCheckBox("CheckBox6", "Folder visi&ble", GroupBox1, 182, 96);
  RadioGroup1 = MakeRadioGroup("RadioGroup1", " &Edit items ", GroupBox1, 10, 116, edit_buttons_);
  RadioGroup2 = MakeRadioGroup("RadioGroup2", " De&lete items ", GroupBox1, 182, 116, delete_buttons_);
  // Only the user's clicks reach the handlers: the controls set by code
  // (ShowRights, a level) send no "clicked".
  for (QCheckBox* c : {CheckBox1, CheckBox7, CheckBox2, CheckBox3, CheckBox4, CheckBox6})
    connect(c, &QCheckBox::clicked, this, [this] { RightsControlClick(); });
  connect(edit_buttons_, &QButtonGroup::idClicked, this, [this] { RightsControlClick(); });
  connect(delete_buttons_, &QButtonGroup::idClicked, this, [this] { RightsControlClick(); });

  // The add panel, in place of the editor while adding.
  Panel2 = MakePanel("Panel2", "User List", this, QRect(8, 8, 153, 21));
  Panel2->setAlignment(Qt::AlignCenter);
  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName("ListBox1");
  ListBox1->setGeometry(8, 29, 153, 339);
  Panel3 = MakePanel("Panel3", "Permission List", this, QRect(206, 8, 153, 21));
  Panel3->setAlignment(Qt::AlignCenter);
  ListBox2 = new QListWidget(this);
  ListBox2->setObjectName("ListBox2");
  ListBox2->setGeometry(206, 29, 153, 339);
  Button1 = MakeButton("Button1", ">", this, QRect(168, 150, 31, 25));
  Button6 = MakeButton("Button6", "<", this, QRect(168, 182, 31, 25));
  Button4 = MakeButton("Button4", "Accept", this, QRect(8, 378, 89, 25));
  Button5 = MakeButton("Button5", "Close", this, QRect(270, 378, 89, 25));
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button6, &QPushButton::clicked, this, [this] { Button6Click(); });
  connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
  connect(Button5, &QPushButton::clicked, this, [this] { Button5Click(); });

  // ShowAddPanel toggles these two sets, so they have to be filled before FormCreate calls it. The
  // children of Panel1 and GroupBox1 follow their parents and are not listed.
  editor_ = {Label1, Label2, ValueListEditor1, Panel1, GroupBox1};
  add_panel_ = {Panel2, ListBox1, Panel3, ListBox2, Button1, Button6, Button4, Button5};
  FormCreate();
}

TForm_FolderTab::~TForm_FolderTab() {
  if (FolderTabForm == this) FolderTabForm = nullptr;
}

void TForm_FolderTab::FormCreate() {
  TranslateComponent(this);
  // Levels are identified by position, so the texts can be translated freely; the grid takes its
  // level names from this box.
  for (int i = 0; i < ComboBox1->count(); ++i)
    ComboBox1->setItemText(i, QString::fromStdString(TranslateText(ComboBox1->itemText(i).toStdString())));
  for (QLabel* l : {Label1, Label2, Label3}) l->adjustSize();
  ShowAddPanel(false);
}

void TForm_FolderTab::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  FormShow();
}

void TForm_FolderTab::FormShow() {
  ShowAddPanel(false);
  ValueListEditor1Click();
}

void TForm_FolderTab::ShowAddPanel(bool adding) {
  for (QWidget* w : add_panel_) w->setVisible(adding);
  for (QWidget* w : editor_) w->setVisible(!adding);
}

// --- Rights and levels -------------------------------------------------------

int TForm_FolderTab::EditIndex() const { return std::max(0, edit_buttons_->checkedId()); }
// checkedId is -1 while no button is checked; that counts as 0, None.
int TForm_FolderTab::DeleteIndex() const { return std::max(0, delete_buttons_->checkedId()); }
void TForm_FolderTab::SetEditIndex(int index) { edit_buttons_->button(index)->setChecked(true); }
void TForm_FolderTab::SetDeleteIndex(int index) { delete_buttons_->button(index)->setChecked(true); }

void TForm_FolderTab::ClearControls() {
  for (QCheckBox* c : {CheckBox1, CheckBox7, CheckBox2, CheckBox3, CheckBox4, CheckBox6}) c->setChecked(false);
  SetEditIndex(0);
  SetDeleteIndex(0);
}

void TForm_FolderTab::SetLevelControls(int level) {
  const Level& l = kLevels[level];
  CheckBox1->setChecked(l.create);
  CheckBox2->setChecked(l.read_all);
  CheckBox7->setChecked(l.read_own);
  CheckBox3->setChecked(l.subfolders);
  CheckBox4->setChecked(l.owner);
  CheckBox6->setChecked(l.visible);
  SetEditIndex(l.edit);
  SetDeleteIndex(l.del);
}

// Sets the controls from the codes of one entry. The folder code is cumulative: "2" is visible,
// "4" adds create, "8" or "128" adds subfolders; other codes leave all three off. The level box is
// only put on Custom here; both callers follow up with LevelFromRights, which needs the controls
// set first.
void TForm_FolderTab::ShowRights(const std::string&, const std::string& folder, const std::string& read,
                                 const std::string& write, const std::string& del) {
  ClearControls();
  ComboBox1->setCurrentIndex(kCustomLevel);
  if (folder == "128" || folder == "8") {
    CheckBox1->setChecked(true);
    CheckBox6->setChecked(true);
    CheckBox3->setChecked(true);
  } else if (folder == "4") {
    CheckBox1->setChecked(true);
    CheckBox6->setChecked(true);
  } else if (folder == "2") {
    CheckBox6->setChecked(true);
  }
  if (read == "128" || read == "4") CheckBox2->setChecked(true);
  else if (read == "2") CheckBox7->setChecked(true);
  SetEditIndex(RadioOfRight(write));
  SetDeleteIndex(RadioOfRight(del));
}

// Copies the controls into the lists at the given row. A row of -1 or past the lists is ignored,
// so the handlers may call it with nothing selected.
void TForm_FolderTab::StoreRights(int row) {
  if (row < 0 || static_cast<size_t>(row) >= Kinds.size()) return;
  const bool create = CheckBox1->isChecked(), visible = CheckBox6->isChecked(), sub = CheckBox3->isChecked();
  // The first match wins, so the combination with the most conditions is tested first. Create,
  // visible and subfolders together give "8"; without subfolders it is "4", and visible without
  // create gives "2".
  FolderRights[row] = create && visible && sub ? "8"
                      : create && visible      ? "4"
                      : visible                ? "2"
                      : CheckBox4->isChecked() ? "8"
                                               : "0";
  ReadRights[row] = CheckBox2->isChecked() ? "4" : CheckBox7->isChecked() ? "2" : "0";
  WriteRights[row] = RightOfRadio(EditIndex());
  DeleteRights[row] = RightOfRadio(DeleteIndex());
}

int TForm_FolderTab::LevelFromRights() const {
  // Looks for the level whose settings equal the controls and gives kCustomLevel when none does.
  // Level 8 disregards "Read own items". With the controls of Level 4 and "Edit items" then set to
  // All, edit is 2 and delete 1, a pair that no level has, so the result is Custom.
  for (int level = kCustomLevel - 1; level >= 0; --level) {
    const Level& l = kLevels[level];
    if (CheckBox1->isChecked() == l.create && CheckBox2->isChecked() == l.read_all &&
        (level == 8 || CheckBox7->isChecked() == l.read_own) && CheckBox3->isChecked() == l.subfolders &&
        CheckBox4->isChecked() == l.owner && CheckBox6->isChecked() == l.visible && EditIndex() == l.edit &&
        DeleteIndex() == l.del)
      return level;
  }
  return kCustomLevel;
}

// --- Loading and building the text ------------------------------------------

void TForm_FolderTab::AppendRow(const std::string& name, const std::string& level) {
  // The selection handler must not run while the row is half filled.
  const QSignalBlocker quiet(ValueListEditor1);
  const int row = ValueListEditor1->rowCount();
  ValueListEditor1->insertRow(row);
  ValueListEditor1->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(name)));
  ValueListEditor1->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(level)));
}

std::string TForm_FolderTab::RowName(int row) const {
  if (row < 0 || row >= ValueListEditor1->rowCount() || !ValueListEditor1->item(row, 0)) return {};
  return ValueListEditor1->item(row, 0)->text().toStdString();
}

void TForm_FolderTab::LoadPermissions(const std::string& text) {
  LoadedText = text;
  Editable = false;
  {
    const QSignalBlocker quiet(ValueListEditor1);
    ValueListEditor1->setRowCount(0);
  }
  for (auto* list : {&FolderRights, &ReadRights, &WriteRights, &DeleteRights, &Kinds, &Entities}) list->clear();
  Unshown.clear();
  const std::string login = UserName.Get();
  TGroupUser directory;
  std::vector<std::string> entries;
  TPermissions::SplitString(text, "#", &entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::vector<std::string> fields;
    TPermissions::SplitString(entries[i], ":", &fields);
    // An entry reads kind:folder:read:write:delete:id, for example "user:4:4:2:2:17". One that
    // does not fit is set aside with its place i in the text, so that BuildPermissions can put it
    // back.
    if (fields.size() != 6) {
      // Not six fields (an id holding ":" among them): the page cannot show
      // the entry, so it keeps it as it is for the text it writes back.
      debug_write("Permission entry " + std::to_string(i) + " cannot be read; kept unchanged.");
      Unshown.emplace_back(i, entries[i]);
      continue;
    }
    const std::string &kind = fields[0], &folder = fields[1], &read = fields[2], &write = fields[3],
                      &del = fields[4], &entity = fields[5];
    FolderRights.push_back(folder);
    ReadRights.push_back(read);
    WriteRights.push_back(write);
    DeleteRights.push_back(del);
    Kinds.push_back(kind);
    Entities.push_back(entity);
    Panel1->setText(QString::fromStdString(" " + kind));
    // The controls serve as scratch space here: each entry is shown in them so that
    // LevelFromRights can name its level for the grid. After the loop they hold the last entry
    // shown.
    ShowRights(kind, folder, read, write, del);
    ComboBox1->setCurrentIndex(LevelFromRights());

    // A user the directory does not know is shown by its id.
    std::string name;
    if (IsUserKind(kind)) {
      name = directory.GetUserName(entity);
      if (name.empty()) name = entity;
    } else if (kind == "share_user") {
      name = directory.GetUserName(entity);
      if (name.empty()) name = entity + kGroupSuffix;
    } else {
      name = entity + kGroupSuffix;
    }
    AppendRow(name, ComboBox1->currentText().toStdString());
  }
  // The answer depends on the login and the loaded text; without administrator rights the rows can
  // be looked at, but the controls that change them are disabled.
  Editable = directory.IsAdministrator(login, text);
  for (QWidget* w : std::initializer_list<QWidget*>{Button2, Button3, ComboBox1, CheckBox1, CheckBox7, CheckBox2,
                                                    CheckBox3, CheckBox4, CheckBox6, RadioGroup1, RadioGroup2})
    w->setEnabled(Editable);
  if (ValueListEditor1->rowCount() > 0 && ValueListEditor1->currentRow() < 0) {
    const QSignalBlocker quiet(ValueListEditor1);
    // Signals are blocked, so the controls still hold the last entry loaded; they match row 0 only
    // after ValueListEditor1Click, which FormShow calls.
    ValueListEditor1->setCurrentCell(0, 0);
  }
}

// Joins the rows in grid order after putting the entries of Unshown back at the positions they
// had. Those are in ascending order, so each insertion already counts the ones before it: rows A
// and C with B kept for position 1 give A#B#C. If rows were removed and the position lies past the
// end, the entry goes last.
std::string TForm_FolderTab::BuildPermissions() const {
  std::vector<std::string> entries;
  const int rows = std::min<int>(ValueListEditor1->rowCount(), static_cast<int>(Kinds.size()));
  for (int i = 0; i < rows; ++i) {
    entries.push_back(Kinds[i] + ":" + FolderRights[i] + ":" + ReadRights[i] + ":" + WriteRights[i] + ":" +
                      DeleteRights[i] + ":" + Entities[i]);
  }
  // The entries the page could not show go back where they were.
  for (const auto& [position, entry] : Unshown)
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(std::min(position, entries.size())), entry);
  std::string text;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += "#";
    text += entries[i];
  }
  return text;
}

// Compares the texts, not their meaning: a "128" rewritten as "4" counts as a change, while an
// edit taken back to the same codes does not.
bool TForm_FolderTab::IsChanged() const { return BuildPermissions() != LoadedText; }

// --- Handlers ----------------------------------------------------------------

void TForm_FolderTab::ValueListEditor1Click() {
  const int row = ValueListEditor1->currentRow();
  // RowName is tested first: it is empty for row -1, so the cast sees no negative number.
  if (RowName(row).empty() || static_cast<size_t>(row) >= Kinds.size()) return;
  ShowRights(Kinds[row], FolderRights[row], ReadRights[row], WriteRights[row], DeleteRights[row]);
  Panel1->setText(QString::fromStdString(" " + Kinds[row]));
  ComboBox1->setCurrentIndex(LevelFromRights());
}

void TForm_FolderTab::RightsControlClick() {
  const int row = ValueListEditor1->currentRow();
  // The controls are already in their new state when the click arrives, so they are stored first
  // and the level is then derived from that same state.
  StoreRights(row);
  ComboBox1->setCurrentIndex(LevelFromRights());
  if (!RowName(row).empty()) ValueListEditor1->item(row, 1)->setText(ComboBox1->currentText());
}

void TForm_FolderTab::ComboBox1Change() {
  const int row = ValueListEditor1->currentRow();
  const int level = ComboBox1->currentIndex();
  if (level < 0) return;
  // "Custom" keeps the rights as they are; the user sets them by hand.
  if (level < kCustomLevel) {
    // Choosing Level 4, for example, checks create, read all, read own and visible and sets both
    // radio groups to Own; StoreRights turns that into folder "4", read "4", write "2" and delete
    // "2".
    ClearControls();
    SetLevelControls(level);
    StoreRights(row);
  }
  if (!RowName(row).empty()) ValueListEditor1->item(row, 1)->setText(ComboBox1->currentText());
}

void TForm_FolderTab::Button3Click() {
  const int row = ValueListEditor1->currentRow();
  if (RowName(row).empty() || static_cast<size_t>(row) >= Kinds.size()) return;
  // The last admin_user or admin_group entry cannot be removed, so that the list keeps at least
  // one of them.
  if (IsAdminKind(Kinds[row]) && std::count_if(Kinds.begin(), Kinds.end(), IsAdminKind) <= 1) return;
  {
    // removeRow can move the current cell, and the handler would then read lists that still hold
    // the removed row; it is called below, once both agree.
    const QSignalBlocker quiet(ValueListEditor1);
    ValueListEditor1->removeRow(row);
  }
  for (auto* list : {&FolderRights, &ReadRights, &WriteRights, &DeleteRights, &Kinds, &Entities})
    list->erase(list->begin() + row);
  ValueListEditor1Click();
}

void TForm_FolderTab::Button2Click() {
  ShowAddPanel(true);
  ListBox1->clear();
  ListBox2->clear();
  auto add = [this](QListWidget* list, const std::string& name, const std::string& entity, bool group) {
    auto* item = new QListWidgetItem(QString::fromStdString(name));
    item->setData(kEntityRole, QString::fromStdString(entity));
    item->setData(kGroupRole, group);
    if (list == ListBox1) InsertSorted(list, item);
    else list->addItem(item);
  };
  // The right list starts with the rows of the grid; the left one gets the users and groups whose
  // shown name is not among them. Id and group flag travel as item data, since the shown text
  // alone does not give them back.
  for (int row = 0; row < ValueListEditor1->rowCount(); ++row) {
    const size_t i = static_cast<size_t>(row);
    add(ListBox2, RowName(row), i < Entities.size() ? Entities[i] : "", i < Kinds.size() && IsGroupKind(Kinds[i]));
  }
  auto taken = [this](const std::string& name) {
    return !ListBox2->findItems(QString::fromStdString(name), Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty();
  };
  TGroupUser directory;
  std::vector<std::string> lines;
  directory.ReadUserNames(lines);
  for (const std::string& line : lines) {
    // A line is id=name: "17=jdoe" gives the id "17" and the name "jdoe". Only the first "="
    // splits, so a name may hold one itself; lines without it are skipped.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(eq + 1);
    if (!taken(name)) add(ListBox1, name, line.substr(0, eq), false);
  }
  directory.ReadGroups(lines);
  for (const std::string& group : lines) {
    if (!taken(group + kGroupSuffix)) add(ListBox1, group + kGroupSuffix, group, true);
  }
}

void TForm_FolderTab::Button1Click() {
  QListWidgetItem* item = ListBox1->currentItem();
  if (!item || item->text().isEmpty()) return;
  // takeItem gives up ownership and addItem takes it, so the item moves with its id and group
  // flag.
  ListBox2->addItem(ListBox1->takeItem(ListBox1->row(item)));
}

void TForm_FolderTab::Button6Click() {
  QListWidgetItem* item = ListBox2->currentItem();
  if (!item) return;
  InsertSorted(ListBox1, ListBox2->takeItem(ListBox2->row(item)));
}

void TForm_FolderTab::Button4Click() {
  // New entries of a private folder get the kinds share_user and share_group, those of other
  // folders user and group.
  const bool is_private = FolderType == "private";
  for (int i = 0; i < ListBox2->count(); ++i) {
    const QListWidgetItem* item = ListBox2->item(i);
    const QString name = item->text();
    bool shown = false;
    for (int row = 0; row < ValueListEditor1->rowCount() && !shown; ++row) shown = RowName(row) == name.toStdString();
    // Names already in the grid keep their rights; only new ones are appended.
    if (shown) continue;
    AppendRow(name.toStdString(), ComboBox1->itemText(0).toStdString());
    // A new entry starts with "0" for all four rights. Each of the six lists gets one element here
    // and below, which keeps them level with the row just added.
    for (auto* list : {&FolderRights, &ReadRights, &WriteRights, &DeleteRights}) list->push_back("0");
    const bool group = item->data(kGroupRole).toBool();
    Kinds.push_back(is_private ? (group ? "share_group" : "share_user") : (group ? "group" : "user"));
    Entities.push_back(item->data(kEntityRole).toString().toStdString());
  }
  ShowAddPanel(false);
}

// Leaves the rows untouched; the picked names are dropped, as Button2Click refills both lists next
// time.
void TForm_FolderTab::Button5Click() { ShowAddPanel(false); }
