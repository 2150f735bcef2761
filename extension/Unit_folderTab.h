// The folder permissions page: the entries of a synchronised folder's
// permission text, one grid row each with its name and permission level, and
// the controls that show and, for an administrator of the folder, change the
// selected entry's rights. The page edits the text only; the property sheet's
// apply writes it onto the folder and the folder sender sends it.
#pragma once

#include <QWidget>
#include <string>
#include <utility>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QListWidget;
class QPushButton;
class QTableWidget;

class TForm_FolderTab : public QWidget {
  Q_OBJECT
 public:
  explicit TForm_FolderTab(QWidget* parent = nullptr);
  ~TForm_FolderTab() override;

  // Fills the grid from a permission text and decides whether the login user
  // administers the folder; without that every editing control is disabled.
  void LoadPermissions(const std::string& text);
  // The permission text of the grid's rows, in order.
  std::string BuildPermissions() const;
  // The built text differs from the loaded one.
  bool IsChanged() const;

  // The permission text as loaded.
  std::string LoadedText;
  // The login user administers the folder.
  bool Editable = false;
  // One item per entry, item i belongs to grid row i.
  std::vector<std::string> FolderRights, ReadRights, WriteRights, DeleteRights, Kinds;
  // The user or group id of each entry: kept as loaded or chosen, so that a
  // display name that several users share, or one the directory does not
  // know, never changes whom an entry names.
  std::vector<std::string> Entities;
  // The entries the page cannot show (not six fields), each with its place
  // among all entries of the loaded text; written back unchanged.
  std::vector<std::pair<size_t, std::string>> Unshown;
  // The folder's named property "type" ("public" or "private").
  std::string FolderType;

  QLabel *Label1, *Label2, *Label3;
  QTableWidget* ValueListEditor1;
  QLabel* Panel1;
  QPushButton *Button2, *Button3;
  QGroupBox* GroupBox1;
  QComboBox* ComboBox1;
  QCheckBox *CheckBox1, *CheckBox7, *CheckBox2, *CheckBox3, *CheckBox4, *CheckBox6;
  QGroupBox *RadioGroup1, *RadioGroup2;
  QLabel *Panel2, *Panel3;
  QListWidget *ListBox1, *ListBox2;
  QPushButton *Button1, *Button6, *Button4, *Button5;

  // The levels of ComboBox1, in order; "Custom" is the last.
  static constexpr int kCustomLevel = 9;

  // The current row's entry as the controls show it, and the level they make.
  void ShowRights(const std::string& kind, const std::string& folder, const std::string& read,
                  const std::string& write, const std::string& del);
  void StoreRights(int row);
  int LevelFromRights() const;

  void ValueListEditor1Click();
  void ComboBox1Change();
  // The eight check-box and radio-group handlers share this one.
  void RightsControlClick();
  void Button2Click();
  void Button3Click();
  void Button1Click();
  void Button6Click();
  void Button4Click();
  void Button5Click();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormCreate();
  void FormShow();
  // Radio groups: 0 "None", 1 "Own", 2 "All".
  int EditIndex() const;
  int DeleteIndex() const;
  void SetEditIndex(int index);
  void SetDeleteIndex(int index);
  void ClearControls();
  void SetLevelControls(int level);
  // Grid row i's name ("" when there is no such row).
  std::string RowName(int row) const;
  void AppendRow(const std::string& name, const std::string& level);
  void ShowAddPanel(bool adding);

  QButtonGroup *edit_buttons_, *delete_buttons_;
  std::vector<QWidget*> editor_, add_panel_;
};

// The form of the page that exists, or nullptr.
extern TForm_FolderTab* FolderTabForm;
