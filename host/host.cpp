#include "host/host.h"

#include <dlfcn.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "platform/registry/registry.h"

namespace cvhost {
namespace {

void Say(const std::string& s) {
  std::cout << "cvhost: " << s << std::endl;
}

std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(hr));
  return buf;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> words;
  std::string w;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) words.push_back(w);
      w.clear();
      any = false;
    } else {
      w += c;
      any = true;
    }
  }
  if (any) words.push_back(w);
  return words;
}

std::string DefaultLibrary() {
  if (const char* env = std::getenv("CVLINK_LIBRARY"); env && *env) return env;
  QString dir = QCoreApplication::applicationDirPath();
  for (const QString& p : {dir + "/../extension/libcvlink.so", dir + "/libcvlink.so"}) {
    if (QFileInfo::exists(p)) return QFileInfo(p).canonicalFilePath().toStdString();
  }
  return "libcvlink.so";
}

}  // namespace

Host::Host(bool show_windows) : show_windows_(show_windows), app_(new Application("11.0.5608")) {
  library_ = DefaultLibrary();
  qApp->installEventFilter(this);
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, [this] { CheckModal(); });
  timer->start(50);
}

Host::~Host() { qApp->removeEventFilter(this); }

bool Host::eventFilter(QObject* watched, QEvent* event) {
  // The add-in's terminate request posts a quit message to this thread.
  if (watched == qApp && event->type() == QEvent::Quit) {
    if (!quit_requested_) Say("the add-in asked the host to quit");
    quit_requested_ = true;
    return true;
  }
  return QObject::eventFilter(watched, event);
}

bool Host::Load() {
  if (handle_) return true;
  // The library stays mapped for the life of the process: threads of the
  // add-in may outlive the last release of its extension object.
  handle_ = dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle_) {
    Say(std::string("cannot load the add-in: ") + dlerror());
    return false;
  }
  entry_ = reinterpret_cast<LPFNEXCHEXTENTRY>(dlsym(handle_, "ExchEntryPoint"));
  can_unload_ = reinterpret_cast<HRESULT (*)()>(dlsym(handle_, "DllCanUnloadNow"));
  if (!entry_) {
    Say("the add-in has no ExchEntryPoint");
    return false;
  }
  Say("loaded " + library_);
  return true;
}

ComPtr<IExchExt> Host::EntryPoint() {
  if (!Load()) return nullptr;
  return ComPtr<IExchExt>(entry_());
}

void Host::Install(IExchExt* ext, Callback* callback, ULONG context) {
  HRESULT hr = ext->Install(callback, context, 0);
  Say("Install context=" + std::to_string(context) + " result=" + Hex(hr));
}

Host::ExplorerContext* Host::Current() { return explorers_.empty() ? nullptr : &explorers_.back(); }

void Host::OpenExplorer(bool with_app) {
  ExplorerContext ctx;
  ctx.ext = EntryPoint();
  if (!ctx.ext) return;
  auto model = std::make_shared<CommandBarsModel>();
  ctx.explorer = ComPtr<Explorer>(new Explorer(model));
  ctx.window = std::make_unique<ExplorerWindow>(static_cast<int>(explorers_.size() + 1), model);
  if (show_windows_) ctx.window->show();
  app_->SetActiveExplorer(ctx.explorer.get());
  HWND window = static_cast<HWND>(ctx.window->winId());
  ctx.callback = ComPtr<Callback>(new Callback(with_app ? ComPtr<IOlApplication>::Share(app_.get()) : nullptr, window));
  explorers_.push_back(std::move(ctx));
  ExplorerContext& c = explorers_.back();
  Say("explorer " + std::to_string(explorers_.size()) + " opened");
  Install(c.ext.get(), c.callback.get(), EECONTEXT_VIEWER);

  ComPtr<IExchExtCommands> commands = c.ext.As<IExchExtCommands>(IID_IExchExtCommands);
  if (commands) {
    UINT base = next_command_id_;
    HRESULT hr = commands->InstallCommands(c.callback.get(), window, nullptr, &base, nullptr, 0, 0);
    for (UINT id = next_command_id_; id < base; ++id) taken_commands_.push_back(id);
    next_command_id_ = std::max(base, next_command_id_);
    Say("InstallCommands result=" + Hex(hr));
  }
}

void Host::PrintStatus() {
  if (explorers_.empty()) {
    Say("status: no explorer window");
    return;
  }
  // The add-in's toolbar lives on the explorer where it was made.
  for (const auto& c : explorers_) {
    for (const auto& bar : c.explorer->model()->Snapshot()) {
      for (const auto& ctl : bar.controls) {
        if (ctl.type != msoControlComboBox) continue;
        std::string text = ctl.list_index >= 1 && static_cast<size_t>(ctl.list_index) <= ctl.list.size()
                               ? ctl.list[ctl.list_index - 1]
                               : "";
        Say("status: bar=\"" + bar.name + "\" index=" + std::to_string(ctl.list_index) + " text=\"" + text +
            "\" enabled=" + (ctl.enabled ? "1" : "0") + " tooltip=\"" + ctl.tooltip + "\" width=" +
            std::to_string(ctl.width));
        return;
      }
    }
  }
  Say("status: no status box");
}

void Host::Screenshot(const std::string& file, size_t explorer) {
  ExplorerContext* c = explorer >= 1 && explorer <= explorers_.size() ? &explorers_[explorer - 1] : nullptr;
  if (!c) {
    Say("screenshot: no explorer window");
    return;
  }
  c->window->show();
  ProcessFor(200);
  bool ok = c->window->grab().save(QString::fromStdString(file), "PNG");
  Say(std::string("screenshot ") + (ok ? "saved " : "failed ") + file);
}

void Host::ProcessFor(int ms) {
  QElapsedTimer t;
  t.start();
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  } while (t.elapsed() < ms);
}

// Answers the modal dialog on top with the next answer of the script; with
// none left, a dialog in a run without windows is closed (cancelled).
void Host::CheckModal() {
  QWidget* w = QApplication::activeModalWidget();
  if (!w || !w->isVisible()) return;
  if (w == last_answered_) return;
  if (auto* box = qobject_cast<QMessageBox*>(w)) {
    Say("message box: \"" + box->text().toStdString() + "\"");
  } else {
    Say("dialog: \"" + w->windowTitle().toStdString() + "\" (" + w->objectName().toStdString() + ")");
    for (auto* t : w->findChildren<QTabWidget*>()) {
      for (int i = 0; i < t->count(); ++i) Say("dialog tab \"" + t->tabText(i).toStdString() + "\"");
    }
    for (auto* e : w->findChildren<QLineEdit*>()) {
      std::string shown = e->echoMode() == QLineEdit::Normal ? e->text().toStdString() : std::string(e->text().size(), '*');
      Say("dialog field " + e->objectName().toStdString() + "=\"" + shown + "\"");
    }
  }
  last_answered_ = w;
  if (answers_.empty()) {
    if (show_windows_) return;  // a person answers it
    Say("no answer in the script: dialog closed");
    if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    else w->close();
    return;
  }
  Answer a = answers_.front();
  answers_.pop_front();
  for (const auto& [name, value] : a.fields) {
    if (auto* e = w->findChild<QLineEdit*>(QString::fromStdString(name))) e->setText(QString::fromStdString(value));
  }
  if (!a.shot.empty()) {
    bool ok = w->grab().save(QString::fromStdString(a.shot), "PNG");
    Say(std::string("screenshot ") + (ok ? "saved " : "failed ") + a.shot);
  }
  QAbstractButton* target = nullptr;
  for (auto* b : w->findChildren<QAbstractButton*>()) {
    QString label = b->text();
    label.remove('&');
    if (b->objectName().toStdString() == a.button || label.toStdString() == a.button) {
      target = b;
      break;
    }
  }
  Say("answer: " + a.button);
  // Clicked from the event loop, so that a dialog opened by the click (a
  // message box) runs its own loop outside this timer call.
  QPointer<QWidget> dialog(w);
  QPointer<QAbstractButton> button(target);
  QTimer::singleShot(0, this, [this, dialog, button] {
    if (button) {
      button->click();
    } else if (auto* d = qobject_cast<QDialog*>(dialog.data())) {
      d->reject();
    }
    // The same dialog may need another answer once a box it opened is gone.
    if (dialog && dialog->isVisible() && last_answered_ == dialog) last_answered_ = nullptr;
  });
}

bool Host::Execute(const std::vector<std::string>& w, const std::string& line) {
  const std::string& cmd = w[0];
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  Say("> " + line);
  if (cmd == "library") {
    library_ = arg(1);
  } else if (cmd == "version") {
    app_->SetVersion(arg(1));
  } else if (cmd == "machine-setting" || cmd == "setting") {
    using namespace cvplatform::registry;
    auto key = cmd == "setting" ? Key::Open(Hive::CurrentUser, "Software\\Halden\\cvlink", true)
                                : Key::OpenFile(HiveFile(Hive::LocalMachine), "Software\\Halden\\cvlink", true);
    if (!key || !key->WriteString(arg(1), arg(2))) Say(cmd + ": cannot write " + arg(1));
  } else if (cmd == "answer") {
    Answer a;
    for (size_t i = 1; i < w.size(); ++i) {
      auto eq = w[i].find('=');
      if (eq == std::string::npos) {
        a.button = w[i];
      } else if (w[i].substr(0, eq) == "shot") {
        a.shot = w[i].substr(eq + 1);
      } else {
        a.fields.emplace_back(w[i].substr(0, eq), w[i].substr(eq + 1));
      }
    }
    answers_.push_back(std::move(a));
  } else if (cmd == "start") {
    if (session_ext_) {
      Say("start: already started");
      return true;
    }
    session_ext_ = EntryPoint();
    if (!session_ext_) return false;
    ComPtr<Callback> cb(new Callback(arg(1) == "noapp" ? nullptr : ComPtr<IOlApplication>::Share(app_.get()), 0));
    Install(session_ext_.get(), cb.get(), EECONTEXT_SESSION);
  } else if (cmd == "explorer") {
    OpenExplorer(arg(1) != "noapp");
  } else if (cmd == "menu") {
    ExplorerContext* c = Current();
    auto commands = c ? c->ext.As<IExchExtCommands>(IID_IExchExtCommands) : nullptr;
    if (!commands || taken_commands_.empty()) {
      Say("menu: the add-in has no menu item");
    } else {
      Say("DoCommand result=" + Hex(commands->DoCommand(c->callback.get(), taken_commands_.back())));
    }
  } else if (cmd == "properties") {
    ExplorerContext* c = Current();
    auto sheets = c ? c->ext.As<IExchExtPropertySheets>(IID_IExchExtPropertySheets) : nullptr;
    if (!sheets) {
      Say("properties: no explorer window");
    } else {
      Say("property pages offered: " + std::to_string(sheets->GetMaxPageCount(0)));
    }
  } else if (cmd == "folder" || cmd == "select" || cmd == "submit" || cmd == "dump") {
    Say(cmd + ": not available yet (this host has no message store yet)");
  } else if (cmd == "status") {
    PrintStatus();
  } else if (cmd == "screenshot") {
    Screenshot(arg(1), w.size() > 2 ? std::atoi(arg(2).c_str()) : explorers_.size());
  } else if (cmd == "wait") {
    ProcessFor(std::atoi(arg(1).c_str()));
  } else if (cmd == "echo") {
    Say(line.size() > 5 ? line.substr(5) : "");
  } else if (cmd == "quit") {
    return false;
  } else {
    Say("unknown command: " + cmd);
  }
  return true;
}

void Host::ShutDown() {
  if (shut_down_) return;
  shut_down_ = true;
  bool had = session_ext_ || !explorers_.empty();
  // The host's last release destroys the extension object: its shut-down.
  for (auto it = explorers_.rbegin(); it != explorers_.rend(); ++it) {
    it->ext.reset();
    it->callback.reset();
  }
  session_ext_.reset();
  if (had) Say("released the extension");
  if (!can_unload_) return;
  QElapsedTimer t;
  t.start();
  while (can_unload_() != S_OK && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  Say(can_unload_() == S_OK ? "the add-in can be unloaded" : "threads of the add-in still run");
}

int Host::Run(std::istream& script) {
  std::string line;
  while (!quit_requested_ && std::getline(script, line)) {
    auto hash = line.find('#');
    std::string code = hash == std::string::npos ? line : line.substr(0, hash);
    auto words = Split(code);
    if (words.empty()) continue;
    code.erase(code.find_last_not_of(" \t\r") + 1);
    code.erase(0, code.find_first_not_of(" \t"));
    if (!Execute(words, code)) break;
    QCoreApplication::processEvents();
  }
  ShutDown();
  explorers_.clear();
  // Threads of the add-in that still run must not meet the process's
  // static destructors: leave at once.
  if (can_unload_ && can_unload_() != S_OK) {
    std::cout.flush();
    std::_Exit(0);
  }
  return 0;
}

}  // namespace cvhost
