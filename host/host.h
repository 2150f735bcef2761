// The mail-client host: loads the add-in library, calls its entry point and
// plays the host's part, driven by a command script.
#pragma once

#include <QObject>
#include <QPointer>
#include <deque>
#include <istream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/explorer_window.h"
#include "host/host_store.h"
#include "platform/host/callback.h"
#include "platform/ipc/ipc.h"
#include "platform/host/object_model.h"
#include "platform/com/exchext.h"

namespace cvhost {

using cvplatform::host::Application;
using cvplatform::host::Callback;
using cvplatform::host::Explorer;

// Prints a result line "cvhost: " + s.
void Say(const std::string& s);

class Host : public QObject {
  Q_OBJECT
 public:
  explicit Host(bool show_windows);
  ~Host() override;

  void SetLibrary(std::string path) { library_ = std::move(path); }
  // Runs the script to its end (or to a quit), then shuts the add-in down.
  // Returns the process exit code: 1 when the add-in did not load or no
  // message store opened, else 0.
  int Run(std::istream& script);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct ExplorerContext {
    std::unique_ptr<ExplorerWindow> window;
    ComPtr<Explorer> explorer;
    ComPtr<Callback> callback;
    ComPtr<IExchExt> ext;
    ComPtr<IMAPIFolder> folder;  // the folder shown
  };
  struct Answer {
    std::vector<std::pair<std::string, std::string>> fields;
    // After the fields, in order: "click", "pick", "list" or "shot" (grab
    // the dialog into a PNG) with its argument.
    std::vector<std::pair<std::string, std::string>> steps;
    std::string button;
  };

  // One command; false ends the script.
  bool Execute(const std::vector<std::string>& words, const std::string& line);
  bool Load();
  ComPtr<IExchExt> EntryPoint();
  void Install(IExchExt* ext, Callback* callback, ULONG context);
  void OpenExplorer(bool with_app);
  void PrintStatus();
  void Screenshot(const std::string& file, size_t explorer);
  void ProcessFor(int ms);
  void CheckModal();
  void ShutDown();
  ExplorerContext* Current();
  // The host's store, opened on first use; nullptr (said once) when it fails.
  HostStore* Store();
  ComPtr<Callback> NewCallback(bool with_app, HWND window);
  // Shows a folder in the explorer window and in its callback.
  void Show(ExplorerContext& c, ComPtr<IMAPIFolder> folder);
  // Reads the folder tree and the shown folder's items into the window again.
  void RefreshWindow(ExplorerContext& c);
  // The commands that change the store as the user would (user_commands.cpp);
  // false when words is none of them.
  bool UserCommand(const std::vector<std::string>& words);
  // Waits, at most ms, until the add-in's work has settled.
  void WaitIdle(int ms);
  void SwitchFolder(const std::string& name);
  void Select();
  void Submit(const std::string& message_class, const std::string& subject);
  void RunCommand(size_t index, UINT id);
  // mode "gone": the folder cannot be had any more once the pages are made.
  void Properties(const std::string& mode);
  // Lets events run until the add-in sends a debug line containing text
  // (after the line the previous await found), at most ms milliseconds.
  void Await(const std::string& text, int ms);
  void Dump(const std::string& mode);
  // Holds the add-in's saves of messages whose subject begins with prefix
  // once `pass` of them went through ("off": lets the held ones go on).
  void HoldSaves(const std::string& prefix, int pass);
  // Receives the add-in's debug lines in place of the debug viewer.
  void StartTrace();
  void StopTrace();

  bool show_windows_;
  std::string library_;
  void* handle_ = nullptr;
  LPFNEXCHEXTENTRY entry_ = nullptr;
  HRESULT (*can_unload_)() = nullptr;
  ComPtr<Application> app_;
  std::unique_ptr<HostStore> store_;
  bool store_failed_ = false;
  std::unique_ptr<cvplatform::ipc::Window> trace_window_;
  std::jthread trace_thread_;
  ComPtr<IExchExt> session_ext_;
  std::vector<ExplorerContext> explorers_;
  // The first command id an explorer window gives to extensions.
  static constexpr UINT kFirstCommandId = 1000;
  std::deque<Answer> answers_;
  QPointer<QWidget> last_answered_;
  // Debug lines before this index were looked at by an earlier await.
  size_t await_from_ = 0;
  bool quit_requested_ = false;
  bool shut_down_ = false;
  // The add-in did not load or no message store opened: exit status 1.
  bool failed_ = false;
};

}  // namespace cvhost
