// The folder permissions page's form: the entries of a permission text with
// their names and levels, editing by an administrator, the levels, removing
// and adding entries, and the text built back.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_groupuser.h"
#include "extension/Unit_folderTab.h"
#include "qt_app.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace {

// Drives the permissions form without a host: a test loads a permission text, works the controls,
// then compares the grid, the stored rights and the text built back. The fixture fills a small
// directory of users and groups and makes id 42 the current user, whose place in the loaded text
// decides whether editing is allowed. Grid rows and the form's parallel lists of kinds and rights
// have to stay in step, so the helpers look at both. Each load replaces the former entries, which
// lets one form serve several texts in turn.
class FolderTab : public ::testing::Test {
 protected:
  // Runs after the fixture's members are built, so the form already exists when the directory and
  // user name are filled; tests load their text afterwards. Two ids share the name Sam Lee and one
  // name contains "(", to catch code that identifies an entry by its shown text.
  void SetUp() override {
    TGroupUser directory;
    for (auto [id, name] : {std::pair{"42", "Anna Berg"}, {"17", "Ben Okafor"}, {"s1", "Sam Lee"}, {"s2", "Sam Lee"},
                            {"x9", "Xena (Sales)"}})
      directory.WriteValue(TGroupUser::kUsersName, id, name);
    directory.WriteValue(TGroupUser::kUsers, "42", "staff");
    // The group is written "Admins" here but "admins" as a group key below, so the directory
    // itself mixes letter case.
    directory.WriteValue(TGroupUser::kUsers, "17", "Admins,staff");
    directory.WriteValue(TGroupUser::kGroups, "staff", "42,17");
    directory.WriteValue(TGroupUser::kGroups, "admins", "17");
    UserName.Set("42");
  }
  // The user name is a global and outlives the fixture, so it is emptied for the tests that follow
  // in the same process.
  void TearDown() override { UserName.Set(""); }

  std::string Cell(int row, int column) const {
    auto* item = form.ValueListEditor1->item(row, column);
    return item ? item->text().toStdString() : "<none>";
  }
  void Select(int row) { form.ValueListEditor1->setCurrentCell(row, 0); }
  // Setting the index from code does not make Qt emit activated, which it keeps for a user's
  // choice, so the signal is emitted by hand. The level number is also the index in the combo box.
  void ChooseLevel(int level) {
    form.ComboBox1->setCurrentIndex(level);
    emit form.ComboBox1->activated(level);
  }
  // The four rights of entry i as "folder:read:write:delete".
  std::string Rights(size_t i) const {
    // The index goes into four parallel lists without a range check, so it must be below the
    // number of loaded entries.
    return form.FolderRights[i] + ":" + form.ReadRights[i] + ":" + form.WriteRights[i] + ":" + form.DeleteRights[i];
  }
  std::vector<QWidget*> EditingControls() {
    return {form.Button2,   form.Button3,   form.ComboBox1, form.CheckBox1,   form.CheckBox7,  form.CheckBox2,
            form.CheckBox3, form.CheckBox4, form.CheckBox6, form.RadioGroup1, form.RadioGroup2};
  }
  // The search stays inside one group because both groups have buttons with the same captions,
  // such as "Own" and "None". An unknown caption gives null, which the callers dereference
  // unchecked; captions must match the form's current language.
  QRadioButton* Radio(QGroupBox* group, const char* caption) {
    for (auto* r : group->findChildren<QRadioButton*>())
      if (r->text() == caption) return r;
    return nullptr;
  }

  // Members are built in the order declared, and Qt needs its application object before the first
  // widget, so this one has to stay above the form.
  struct App {
    App() { cvtest::QtApp(); }
  } app_;
  cvtest::TempHome home_;
  TForm_FolderTab form;
};

// The level is worked out from the controls as loading sets them, not from the rights alone. Hence
// 8:4:4:4 reads "Custom" here, although choosing Level 7 produces those same rights.
TEST_F(FolderTab, EachStoredEntryShowsTheLevelItsRightsMake) {
  struct Case {
    const char* rights;
    const char* level;
  } cases[] = {
      {"2:0:0:0", "None"},
      {"4:0:0:0", "Level 1"},
      // Shown rights never check both read boxes (levels 2 to 7) nor the owner box.
      {"8:4:4:4", "Custom"},
      {"128:128:128:128", "Custom"},
      {"4:2:2:2", "Custom"},
      {"0:0:0:0", "Custom"},
  };
  for (const auto& c : cases) {
    // An entry is a kind, four rights and an id, split at ":". For example "user:4:0:0:0:17" gives
    // one row, Ben Okafor at Level 1. The row count stays 1 over the loop because loading clears
    // the previous entry.
    form.LoadPermissions(std::string("user:") + c.rights + ":17");
    ASSERT_EQ(form.ValueListEditor1->rowCount(), 1) << c.rights;
    EXPECT_EQ(Cell(0, 0), "Ben Okafor") << c.rights;
    EXPECT_EQ(Cell(0, 1), c.level) << c.rights;
  }
}

TEST_F(FolderTab, TheControlsShowTheMeaningOfEachRight) {
  form.LoadPermissions("admin_user:128:128:128:128:42#group:2:2:2:0:staff");
  form.show();
  Select(1);
  EXPECT_EQ(form.Panel1->text(), " group");
  // The group's rights are 2:2:2:0. Folder right 2 checks CheckBox6 alone among the folder boxes,
  // read right 2 checks CheckBox7, write right 2 selects "Own" in RadioGroup1, and delete right 0
  // selects "None" in RadioGroup2.
  EXPECT_TRUE(form.CheckBox6->isChecked());
  EXPECT_FALSE(form.CheckBox1->isChecked());
  EXPECT_FALSE(form.CheckBox3->isChecked());
  EXPECT_TRUE(form.CheckBox7->isChecked());
  EXPECT_FALSE(form.CheckBox2->isChecked());
  EXPECT_FALSE(form.CheckBox4->isChecked());
  EXPECT_TRUE(Radio(form.RadioGroup1, "Own")->isChecked());
  EXPECT_TRUE(Radio(form.RadioGroup2, "None")->isChecked());
  Select(0);
  EXPECT_EQ(form.Panel1->text(), " admin_user");
  // Right 128 checks the three folder boxes and the box for reading all items, but leaves the
  // read-own box and the owner box clear. No level matches that combination, so the combo box
  // shows "Custom".
  for (QCheckBox* c : {form.CheckBox1, form.CheckBox3, form.CheckBox6, form.CheckBox2}) EXPECT_TRUE(c->isChecked());
  EXPECT_FALSE(form.CheckBox7->isChecked());
  EXPECT_FALSE(form.CheckBox4->isChecked());
  EXPECT_TRUE(Radio(form.RadioGroup1, "All")->isChecked());
  EXPECT_TRUE(Radio(form.RadioGroup2, "All")->isChecked());
  EXPECT_EQ(form.ComboBox1->currentText(), "Custom");
}

TEST_F(FolderTab, AnAdministratorsClickChangesTheEntryAndItsLevel) {
  const std::string loaded = "admin_user:128:128:128:128:42";
  form.LoadPermissions(loaded);
  form.show();
  EXPECT_TRUE(form.Editable);
  EXPECT_EQ(Cell(0, 0), "Anna Berg");
  EXPECT_EQ(Cell(0, 1), "Custom");
  for (QWidget* w : EditingControls()) EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_FALSE(form.IsChanged());
  // Rights of 128 come back unchanged as long as no control of the entry is touched.
  EXPECT_EQ(form.BuildPermissions(), loaded);

  // No row was selected first, so loading has to leave row 0 current. One click encodes all four
  // rights anew from the controls: 128:128:128:128 becomes 8:4:4:4, not just a new read right.
  form.CheckBox7->click();
  EXPECT_EQ(Rights(0), "8:4:4:4");
  EXPECT_EQ(form.ComboBox1->currentText(), "Level 7");
  EXPECT_EQ(Cell(0, 1), "Level 7");
  EXPECT_TRUE(form.IsChanged());
  EXPECT_EQ(form.BuildPermissions(), "admin_user:8:4:4:4:42");

  // The owner box alone makes the folder right 8; "Own" of the radio groups 2.
  form.CheckBox1->click();
  form.CheckBox6->click();
  form.CheckBox3->click();
  form.CheckBox2->click();
  form.CheckBox4->click();
  Radio(form.RadioGroup1, "Own")->click();
  Radio(form.RadioGroup2, "None")->click();
  // Four boxes were checked and are now clear, while the owner box went from clear to checked,
  // giving folder right 8. CheckBox7 is still checked from before, giving read right 2; "Own"
  // gives write right 2 and "None" gives delete right 0.
  EXPECT_EQ(Rights(0), "8:2:2:0");
  EXPECT_EQ(Cell(0, 1), "Custom");
}

TEST_F(FolderTab, ALevelSetsItsControlsAndRights) {
  struct Case {
    int level;
    const char* rights;
    const char* text;
  } cases[] = {
      {0, "2:0:0:0", "None"},    {1, "4:0:0:0", "Level 1"}, {2, "2:4:0:0", "Level 2"},
      {3, "4:4:0:2", "Level 3"}, {4, "4:4:2:2", "Level 4"}, {5, "8:4:2:2", "Level 5"},
      {6, "4:4:4:4", "Level 6"}, {7, "8:4:4:4", "Level 7"}, {8, "8:4:4:4", "Level 8 (Owner)"},
  };
  form.LoadPermissions("admin_user:128:128:128:128:42#user:0:0:0:0:17");
  form.show();
  Select(1);
  // Levels 7 and 8 store the same rights, 8:4:4:4, and differ only in the owner box. The text in
  // the grid must therefore come from the controls, since the rights cannot tell the two apart.
  for (const auto& c : cases) {
    ChooseLevel(c.level);
    EXPECT_EQ(Rights(1), c.rights) << c.text;
    EXPECT_EQ(Cell(1, 1), c.text);
    EXPECT_EQ(form.CheckBox4->isChecked(), c.level == 8) << c.text;
  }
  // Nine level changes on row 1 must leave the entry in row 0 alone.
  EXPECT_EQ(Rights(0), "128:128:128:128");
  EXPECT_EQ(form.BuildPermissions(), "admin_user:128:128:128:128:42#user:8:4:4:4:17");
}

TEST_F(FolderTab, CustomKeepsTheRightsSetByHand) {
  form.LoadPermissions("admin_user:128:128:128:128:42#user:4:2:2:0:17");
  form.show();
  Select(1);
  // Choosing "Custom" has no rights of its own to apply, so 4:2:2:0 and the boxes it checked stay,
  // and the form does not count as changed.
  ChooseLevel(TForm_FolderTab::kCustomLevel);
  EXPECT_EQ(Rights(1), "4:2:2:0");
  EXPECT_TRUE(form.CheckBox1->isChecked());
  EXPECT_TRUE(form.CheckBox7->isChecked());
  EXPECT_EQ(Cell(1, 1), "Custom");
  EXPECT_FALSE(form.IsChanged());
}

TEST_F(FolderTab, OnlyAnAdministratorOfTheFolderMayEdit) {
  struct Case {
    const char* text;
    bool editable;
  } cases[] = {
      {"admin_user:128:128:128:128:42", true},
      {"admin_user:128:128:128:128:17", false},
      // Membership by the directory, the group's letters in any case.
      {"admin_user:128:128:128:128:17#admin_group:8:4:4:4:STAFF", true},
      {"admin_group:8:4:4:4:admins", false},
      // Only the administrator kinds count.
      {"user:128:128:128:128:42#owner:8:4:4:4:42#group:8:4:4:4:staff", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A new page for each case, so that no enabled state is carried over from the case before.
    // User 42 belongs to staff but not to admins, which separates the two admin_group cases.
    TForm_FolderTab page;
    page.LoadPermissions(c.text);
    EXPECT_EQ(page.Editable, c.editable) << c.text;
    for (QWidget* w : {static_cast<QWidget*>(page.Button2), static_cast<QWidget*>(page.Button3),
                       static_cast<QWidget*>(page.ComboBox1), static_cast<QWidget*>(page.CheckBox1),
                       static_cast<QWidget*>(page.CheckBox7), static_cast<QWidget*>(page.CheckBox2),
                       static_cast<QWidget*>(page.CheckBox3), static_cast<QWidget*>(page.CheckBox4),
                       static_cast<QWidget*>(page.CheckBox6), static_cast<QWidget*>(page.RadioGroup1),
                       static_cast<QWidget*>(page.RadioGroup2)})
      EXPECT_EQ(w->isEnabled(), c.editable) << c.text << " " << w->objectName().toStdString();
  }
  // The grid still shows the entries of a page that cannot be edited; a
  // text loaded later decides afresh.
  form.LoadPermissions("admin_user:128:128:128:128:17#group:4:4:2:2:staff");
  EXPECT_EQ(form.ValueListEditor1->rowCount(), 2);
  EXPECT_EQ(Cell(1, 0), "staff (group)");
  EXPECT_FALSE(form.CheckBox1->isEnabled());
  form.LoadPermissions("admin_user:128:128:128:128:42");
  for (QWidget* w : EditingControls()) EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
}

TEST_F(FolderTab, RemovingKeepsTheLastAdministrator) {
  form.LoadPermissions("admin_user:128:128:128:128:42#user:2:0:0:0:17");
  form.show();
  Select(0);
  // Row 0 holds the only administrator, so the click is refused and both rows stay. Without this
  // rule a folder could end up with nobody who may edit it.
  form.Button3->click();
  EXPECT_EQ(form.ValueListEditor1->rowCount(), 2);
  // The last row goes with the last item of every list; the row before it is then shown.
  Select(1);
  form.Button3->click();
  EXPECT_EQ(form.ValueListEditor1->rowCount(), 1);
  // Removing a row has to shrink every parallel list at the same position; a list left longer
  // would pair later entries with the wrong rights.
  EXPECT_EQ(form.Kinds, std::vector<std::string>{"admin_user"});
  EXPECT_EQ(form.FolderRights.size(), 1u);
  EXPECT_EQ(form.DeleteRights.size(), 1u);
  EXPECT_EQ(form.Panel1->text(), " admin_user");
  EXPECT_EQ(form.BuildPermissions(), "admin_user:128:128:128:128:42");

  // One of two administrators may go.
  form.LoadPermissions("admin_user:128:128:128:128:42#admin_group:8:4:4:4:staff#user:2:0:0:0:17");
  Select(0);
  form.Button3->click();
  EXPECT_EQ(form.BuildPermissions(), "admin_group:8:4:4:4:staff#user:2:0:0:0:17");
  // After the first removal the admin_group entry has moved up to row 0. It is now the last
  // administrator, and a group is protected just as a user is, so the second click changes
  // nothing.
  Select(0);
  form.Button3->click();
  EXPECT_EQ(form.BuildPermissions(), "admin_group:8:4:4:4:staff#user:2:0:0:0:17");
}

TEST_F(FolderTab, AddingAGroupOrUserAppendsAnEntryWithoutRights) {
  struct Case {
    const char* type;
    const char* added;
  } cases[] = {{"public", "#group:0:0:0:0:staff#user:0:0:0:0:17"},
               {"private", "#share_group:0:0:0:0:staff#share_user:0:0:0:0:17"}};
  for (const auto& c : cases) {
    TForm_FolderTab page;
    // The folder type picks the kind of new entries: "public" gives group and user, "private"
    // gives share_group and share_user.
    page.FolderType = c.type;
    page.LoadPermissions("admin_user:128:128:128:128:42");
    page.show();
    page.Button2->click();
    EXPECT_FALSE(page.ValueListEditor1->isVisible());
    EXPECT_FALSE(page.GroupBox1->isVisible());
    EXPECT_TRUE(page.ListBox1->isVisible());
    // Names not in the grid yet, sorted; groups marked.
    std::vector<std::string> offered;
    for (int i = 0; i < page.ListBox1->count(); ++i) offered.push_back(page.ListBox1->item(i)->text().toStdString());
    // Sorting ignores letter case, or "admins" would come after "Xena". Both users named Sam Lee
    // are offered, as they have different ids, while Anna Berg is left out because the grid
    // already has her.
    EXPECT_EQ(offered, (std::vector<std::string>{"admins (group)", "Ben Okafor", "Sam Lee", "Sam Lee",
                                                 "staff (group)", "Xena (Sales)"}));
    ASSERT_EQ(page.ListBox2->count(), 1);
    EXPECT_EQ(page.ListBox2->item(0)->text(), "Anna Berg");
    for (const char* name : {"staff (group)", "Ben Okafor"}) {
      page.ListBox1->setCurrentItem(page.ListBox1->findItems(name, Qt::MatchExactly).value(0));
      page.Button1->click();
    }
    // "<" takes a name back.
    page.ListBox1->setCurrentItem(page.ListBox1->findItems("admins (group)", Qt::MatchExactly).value(0));
    page.Button1->click();
    // The right-hand list holds Anna, staff, Ben and admins at this point. New names go to its
    // end, so the last row is admins, and taking it back leaves three.
    page.ListBox2->setCurrentRow(page.ListBox2->count() - 1);
    page.Button6->click();
    EXPECT_EQ(page.ListBox2->count(), 3);
    // Entries are appended in the order they were picked, staff before Ben, not in the sorted
    // order of the list.
    page.Button4->click();
    EXPECT_TRUE(page.ValueListEditor1->isVisible());
    EXPECT_FALSE(page.ListBox1->isVisible());
    EXPECT_EQ(page.BuildPermissions(), std::string("admin_user:128:128:128:128:42") + c.added) << c.type;
    // A newly added entry reads "None" although its rights are 0:0:0:0, which show as "Custom"
    // when loaded from a text.
    EXPECT_EQ(page.ValueListEditor1->item(1, 1)->text(), "None");
  }
  // "Close" adds nothing.
  form.FolderType = "public";
  form.LoadPermissions("admin_user:128:128:128:128:42");
  form.show();
  form.Button2->click();
  form.ListBox1->setCurrentRow(0);
  form.Button1->click();
  form.Button5->click();
  // Staff or not, a name moved across before "Close" is dropped, and the editing controls come
  // back.
  EXPECT_TRUE(form.GroupBox1->isVisible());
  EXPECT_FALSE(form.IsChanged());
}

TEST_F(FolderTab, EntriesKeepWhomTheyName) {
  // A user the directory does not know shows its id and keeps it; a share
  // entry falls back to the id as a group name; users sharing a display name,
  // or with "(" in it, stay who they are.
  const std::string text =
      "admin_user:128:128:128:128:42#user:4:0:0:0:zed#share_user:2:0:0:0:yan#user:2:0:0:0:s1#user:2:0:0:0:s2"
      "#user:2:2:0:0:x9";
  form.LoadPermissions(text);
  EXPECT_EQ(Cell(1, 0), "zed");
  EXPECT_EQ(Cell(2, 0), "yan (group)");
  EXPECT_EQ(Cell(3, 0), "Sam Lee");
  EXPECT_EQ(Cell(4, 0), "Sam Lee");
  EXPECT_EQ(Cell(5, 0), "Xena (Sales)");
  EXPECT_FALSE(form.IsChanged());
  form.show();
  // Row 4 is s2, the second Sam Lee. Only its right may turn from 2 to 4; a lookup by display name
  // could change s1 in row 3 instead.
  Select(4);
  ChooseLevel(1);
  EXPECT_EQ(form.BuildPermissions(),
            "admin_user:128:128:128:128:42#user:4:0:0:0:zed#share_user:2:0:0:0:yan#user:2:0:0:0:s1#user:4:0:0:0:s2"
            "#user:2:2:0:0:x9");

  // A user with "(" in the name is added as a user.
  TForm_FolderTab page;
  page.FolderType = "public";
  page.LoadPermissions("admin_user:128:128:128:128:42");
  page.show();
  page.Button2->click();
  // Groups are marked by a trailing " (group)", so the kind of a picked entry cannot be judged by
  // the mere presence of "(" in its text.
  page.ListBox1->setCurrentItem(page.ListBox1->findItems("Xena (Sales)", Qt::MatchExactly).value(0));
  page.Button1->click();
  page.Button4->click();
  EXPECT_EQ(page.BuildPermissions(), "admin_user:128:128:128:128:42#user:0:0:0:0:x9");
}

TEST_F(FolderTab, EntriesThatCannotBeShownAreKeptAsTheyAre) {
  // Fewer than six fields, an id holding ":", an empty entry: no row each,
  // and the text built back is the loaded one, so OK writes nothing.
  const std::string text = "broken:1#admin_user:128:128:128:128:42#user:2:0:0:0:ldap:ben#user:2:0:0:0:17#";
  form.LoadPermissions(text);
  EXPECT_EQ(form.ValueListEditor1->rowCount(), 2);
  EXPECT_EQ(Cell(1, 0), "Ben Okafor");
  EXPECT_EQ(form.BuildPermissions(), text);
  EXPECT_FALSE(form.IsChanged());
  // An edit of a shown entry leaves them where they were.
  form.show();
  Select(1);
  // Grid rows and positions in the text differ here: row 1 is the fourth entry of the text,
  // because two entries have no row. The change must land on id 17, with the final "#" kept.
  ChooseLevel(1);
  EXPECT_EQ(form.BuildPermissions(),
            "broken:1#admin_user:128:128:128:128:42#user:2:0:0:0:ldap:ben#user:4:0:0:0:17#");
  // An empty text: an empty grid, nothing to do on a click.
  form.LoadPermissions("");
  form.show();
  EXPECT_EQ(form.ValueListEditor1->rowCount(), 0);
  EXPECT_EQ(form.BuildPermissions(), "");
  EXPECT_FALSE(form.IsChanged());
}

TEST_F(FolderTab, TextsAndLevelsComeFromTheCatalogue) {
  struct Case {
    const char* lang;
    const char* level8;
    const char* custom;
    const char* read_own;
    const char* adding;
  } cases[] = {{"de_DE.UTF-8", "Stufe 8 (Besitzer)", "Benutzerdefiniert", "&Eigene Elemente lesen", "Benutzerliste"},
               {"fr_FR.UTF-8", "Niveau 8 (Propri\xC3\xA9taire)", "Personnalis\xC3\xA9", "Lire ses &propres \xC3\xA9l\xC3\xA9ments",
                "Liste des utilisateurs"}};
  for (const auto& c : cases) {
    cvtest::ScopedLanguage language(c.lang);
    // The captions are already translated once the constructor returns, so the language has to be
    // set before the page is built. The fixture's own form was built earlier and cannot be used
    // for this.
    TForm_FolderTab page;
    EXPECT_EQ(page.ComboBox1->itemText(8).toStdString(), c.level8);
    EXPECT_EQ(page.ComboBox1->itemText(TForm_FolderTab::kCustomLevel).toStdString(), c.custom);
    EXPECT_EQ(page.CheckBox7->text().toStdString(), c.read_own);
    EXPECT_EQ(page.Panel2->text().toStdString(), c.adding);
    // The level of a row is shown in the same words.
    page.LoadPermissions("user:128:128:128:128:17");
    EXPECT_EQ(page.ValueListEditor1->item(0, 1)->text().toStdString(), c.custom);
  }
}

}  // namespace
