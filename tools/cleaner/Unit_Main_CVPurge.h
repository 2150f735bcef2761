// CVPurge's window and its run: cleans the default message store of every
// profile of what the synchronisation left there (the folder properties of
// the IPM subtree and the default folders, the synchronised items of those
// folders, every synchronised folder and the "CV System Folders" tree), then
// closes. Items and folders the synchronisation never touched stay.
#pragma once

#include <QWidget>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/mapi/mapi.h"

class QLabel;
class QProgressBar;
class QStatusBar;

namespace cvpurge {

// A failure of the profile list; the program ends with exit code 1.
struct EProfileList : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The names of all profiles, in profile-table order. Every failure, and a
// table without rows, throws EProfileList with the text to show.
void list_profiles(std::vector<std::string>& list);

// Deletes every message of the folder's contents whose `objectid` is not
// empty (with directory_entries, also those with a `uid`: the directory's
// entries in the system folders); messages that do not open are passed over.
// Returns how many messages are left in the folder's contents.
size_t delete_objectid_messages(IMAPIFolder* folder, bool directory_entries = false);

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Translates the caption and the label.
  void FormCreate();
  // Runs the clean-up once, then closes the window; a second activation
  // while the run goes on (or after it) does nothing.
  void FormActivate();
  // The whole run over every profile.
  void CleanProfiles();
  // Cleans the subfolders of folder (recursively): synchronised folders and
  // the "CV System Folders" tree lose their synchronised items and
  // synchronised subfolders; one left empty is deleted, one that still holds
  // items or folders of the user's stays with them and loses its folder
  // properties. Folders of the user's stay and are walked. The Outbox,
  // Deleted Items and folders without a container class are passed over.
  void CleanFolderTree(IMsgStore* store, IMAPIFolder* folder);

  // 0, or 1 after a fatal profile-list failure.
  int ExitCode() const { return exit_code_; }
  QString PanelText(int panel) const;

  QLabel* Label1 = nullptr;
  QProgressBar* ProgressBar1 = nullptr;
  QStatusBar* StatusBar1 = nullptr;

 signals:
  // The run has ended and the window closed: the program ends.
  void Finished();

 protected:
  bool event(QEvent* e) override;
  // Logs on to one profile (MAPILogonEx with MAPI_EXTENDED | MAPI_ALLOW_OTHERS
  // | MAPI_NO_MAIL); replaced by tests to make a logon fail.
  virtual HRESULT LogonProfile(const std::string& profile, ComPtr<IMAPISession>& session);

 private:
  void CleanStore(IMsgStore* store);
  // CleanFolderTree below folder; in_system_tree: folder lies in the "CV
  // System Folders" tree.
  void CleanSubfolders(IMsgStore* store, IMAPIFolder* folder, bool in_system_tree);
  void SetPanel(int panel, const QString& text);

  QLabel* panels_[2] = {nullptr, nullptr};
  ComPtr<IMAPIFolder> FOutboxFolder;
  ComPtr<IMAPIFolder> FDeletedItemsFolder;
  bool started_ = false;
  int exit_code_ = 0;
};

}  // namespace cvpurge
