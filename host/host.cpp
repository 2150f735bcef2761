#include "host/host.h"

#include <cctype>
#include <dlfcn.h>
#include <poll.h>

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
#include <QDialogButtonBox>
#include <QVBoxLayout>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/dialog_controls.h"
#include "platform/common/text.h"
#include "vocabulary/vocabulary.h"
#include "platform/mapi/inspect.h"
#include "platform/mapi/store_admin.h"
#include "platform/registry/registry.h"

namespace cvhost {
namespace {

// The profile the host makes when the user has none.
constexpr char kProfileName[] = "cvlink";

// Lines come from the host's thread and from the trace receiver.
std::mutex say_mutex;
// The window that receives the add-in's debug lines; guarded by say_mutex.
cvplatform::ipc::Window* trace_window = nullptr;
// Every debug line received, for "await"; guarded by say_mutex.
std::vector<std::string> trace_lines;

void PrintLocked(const std::string& s) { std::cout << "cvhost: " << s << std::endl; }

// Prints the debug lines that have arrived, without the time of day in
// front. say_mutex is held, so a line is printed in the order it was taken.
void DrainTraceLocked() {
  if (!trace_window) return;
  cvplatform::ipc::DrainCopyData(*trace_window, cvplatform::ipc::kViewerLineMax, [](std::string text) {
    if (text.size() >= 9 && text[2] == ':' && text[5] == ':' && text[8] == ' ') text.erase(0, 9);
    PrintLocked("debug: " + text);
    trace_lines.push_back(std::move(text));
  });
}

}  // namespace

// A line of the host's own comes after every debug line sent before it.
void Say(const std::string& s) {
  std::lock_guard lock(say_mutex);
  DrainTraceLocked();
  PrintLocked(s);
}

namespace {

// Replaces ${NAME} by the value of the environment variable (empty when unset).
std::string Expand(const std::string& word) {
  std::string out;
  size_t at = 0;
  while (at < word.size()) {
    size_t open = word.find("${", at);
    size_t close = open == std::string::npos ? std::string::npos : word.find('}', open + 2);
    if (close == std::string::npos) break;
    out.append(word, at, open - at);
    const char* value = std::getenv(word.substr(open + 2, close - open - 2).c_str());
    if (value) out += value;
    at = close + 1;
  }
  return out + word.substr(std::min(at, word.size()));
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> words = cvplatform::SplitWords(line);
  for (auto& word : words) word = Expand(word);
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
    failed_ = true;
    return false;
  }
  entry_ = reinterpret_cast<LPFNEXCHEXTENTRY>(dlsym(handle_, "ExchEntryPoint"));
  can_unload_ = reinterpret_cast<HRESULT (*)()>(dlsym(handle_, "DllCanUnloadNow"));
  if (!entry_) {
    Say("the add-in has no ExchEntryPoint");
    failed_ = true;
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

HostStore* Host::Store() {
  if (!store_ && !store_failed_) {
    std::string error;
    store_ = HostStore::OpenDefault(kProfileName, error);
    if (store_) {
      Say("logged on to the profile \"" + store_->profile() + "\"");
    } else {
      store_failed_ = true;
      failed_ = true;
      Say("no message store: " + error);
    }
  }
  return store_.get();
}

ComPtr<Callback> Host::NewCallback(bool with_app, HWND window) {
  ComPtr<Callback> cb(new Callback(with_app ? ComPtr<IOlApplication>::Share(app_.get()) : nullptr, window));
  if (HostStore* store = Store()) cb->SetSession(store->session());
  return cb;
}

void Host::Show(ExplorerContext& c, ComPtr<IMAPIFolder> folder) {
  c.folder = std::move(folder);
  HostStore* store = Store();
  if (!store || !c.folder) return;
  c.callback->SetObject(store->store(), ComPtr<IMAPIProp>::Share(c.folder.get()));
  c.callback->SetSelection({});
  RefreshWindow(c);
}

void Host::RefreshWindow(ExplorerContext& c) {
  HostStore* store = Store();
  if (!store || !c.folder) return;
  // Changes the add-in made are in the store before it is read.
  cvplatform::mapi::WaitForNotifications();
  const std::vector<FolderRow> tree = store->FolderTree();
  MapiBuffer<SPropValue> eid;
  std::string current;
  if (SUCCEEDED(HrGetOneProp(c.folder.get(), PR_ENTRYID, eid.put())) && eid) {
    const std::string bytes(reinterpret_cast<const char*>(eid->Value.bin.lpb), eid->Value.bin.cb);
    for (const auto& row : tree)
      if (row.entry_id == bytes) current = row.path;
  }
  c.window->ShowFolder(tree, current, DisplayName(c.folder.get()), store->View(c.folder.get()));
}

void Host::SwitchFolder(const std::string& name) {
  ExplorerContext* c = Current();
  HostStore* store = Store();
  if (!c || !store) {
    Say(std::string("folder: ") + (c ? "no message store" : "no explorer window"));
    return;
  }
  ComPtr<IMAPIFolder> folder = store->FindFolder(name);
  if (!folder) {
    Say("folder: no folder \"" + name + "\"");
    return;
  }
  Show(*c, folder);
  Say("folder \"" + DisplayName(folder.get()) + "\" shown, " + std::to_string(store->Items(folder.get()).size()) +
      " items");
  if (auto events = c->ext.As<IExchExtUserEvents>(IID_IExchExtUserEvents)) {
    events->OnObjectChange(c->callback.get());
    Say("OnObjectChange called");
  }
}

void Host::Select() {
  ExplorerContext* c = Current();
  HostStore* store = Store();
  if (!c || !store || !c->folder) {
    Say(std::string("select: ") + (c ? "no folder shown" : "no explorer window"));
    return;
  }
  auto items = store->Items(c->folder.get());
  Say("select: " + std::to_string(items.size()) + " items of \"" + DisplayName(c->folder.get()) + "\"");
  c->callback->SetSelection(std::move(items));
  if (auto events = c->ext.As<IExchExtUserEvents>(IID_IExchExtUserEvents)) {
    events->OnSelectionChange(c->callback.get());
    Say("OnSelectionChange called");
  }
}

// A message sent from a compose window: the host writes it into the Outbox
// and submits it, and tells the extension of every step in the host's order:
// check names, submit, write, write complete, the submission itself, submit
// complete. S_FALSE from an event lets the host do the step; S_OK means the
// extension did it; a failure ends the send (the message stays unsent).
void Host::Submit(const std::string& message_class, const std::string& subject) {
  HostStore* store = Store();
  if (!store) {
    Say("submit: no message store");
    return;
  }
  ComPtr<IMAPIFolder> outbox = store->SpecialFolder(PR_IPM_OUTBOX_ENTRYID);
  ComPtr<IMessage> msg;
  if (!outbox || FAILED(outbox->CreateMessage(nullptr, 0, msg.put()))) {
    Say("submit: cannot create a message in the Outbox");
    return;
  }
  SPropValue props[3] = {};
  props[0].ulPropTag = PR_MESSAGE_CLASS;
  props[0].Value.lpszA = const_cast<char*>(message_class.c_str());
  props[1].ulPropTag = PR_SUBJECT;
  props[1].Value.lpszA = const_cast<char*>(subject.c_str());
  props[2].ulPropTag = PR_MESSAGE_FLAGS;
  props[2].Value.l = MSGFLAG_UNSENT;
  std::string entry_id;
  MapiBuffer<SPropValue> eid;
  if (FAILED(msg->SetProps(3, props, nullptr)) || FAILED(HrGetOneProp(msg.get(), PR_ENTRYID, eid.put())) || !eid) {
    Say("submit: cannot fill the message");
    return;
  }
  entry_id.assign(reinterpret_cast<const char*>(eid->Value.bin.lpb), eid->Value.bin.cb);

  QWidget note;  // the compose window
  note.setObjectName("Note");
  note.setWindowTitle(QString::fromStdString(subject));
  ComPtr<Callback> cb = NewCallback(true, static_cast<HWND>(note.winId()));
  cb->SetObject(store->store(), ComPtr<IMAPIProp>::Share(msg.get()));
  ComPtr<IExchExt> ext = EntryPoint();
  if (!ext) return;
  Install(ext.get(), cb.get(), EECONTEXT_SENDNOTEMESSAGE);
  auto events = ext.As<IExchExtMessageEvents>(IID_IExchExtMessageEvents);
  bool go = true, handled = false, submitted = false, asked = false;
  if (events) {
    HRESULT hr = events->OnCheckNames(cb.get());
    Say("OnCheckNames result=" + Hex(hr));
    go = SUCCEEDED(hr);
    Say("OnCheckNamesComplete result=" + Hex(events->OnCheckNamesComplete(cb.get(), go ? 0 : EEME_FAILED)));
  }
  if (go && events) {
    HRESULT hr = events->OnSubmit(cb.get());
    Say("OnSubmit result=" + Hex(hr));
    asked = true;
    handled = hr == S_OK;
    go = SUCCEEDED(hr);
  }
  if (go) {
    HRESULT hr = events ? events->OnWrite(cb.get()) : S_FALSE;
    if (events) Say("OnWrite result=" + Hex(hr));
    if (hr == S_FALSE) hr = msg->SaveChanges(KEEP_OPEN_READWRITE);
    const bool written = SUCCEEDED(hr);
    if (events) {
      hr = events->OnWriteComplete(cb.get(), written ? 0 : EEME_COMPLETE_FAILED);
      Say("OnWriteComplete result=" + Hex(hr));
    }
    go = written && SUCCEEDED(hr);
  }
  if (go && !handled) {
    HRESULT hr = msg->SubmitMessage(0);
    submitted = SUCCEEDED(hr);
    Say("SubmitMessage result=" + Hex(hr));
  }
  if (asked) {
    events->OnSubmitComplete(cb.get(), go && (handled || submitted) ? 0 : EEME_FAILED);
    Say("OnSubmitComplete called");
  }
  msg.reset();
  // Where the message ended up.
  std::string where = "submit: the message is not in the Outbox";
  for (const auto& item : store->Items(outbox.get())) {
    if (item.entry_id != entry_id) continue;
    where = std::string("submit: the message is in the Outbox, ") +
            (item.flags & MSGFLAG_SUBMIT ? "submitted" : "not submitted");
  }
  Say(where);
}

// The folder property sheet of the shown folder with the extension's pages.
// Each page gets a window in the sheet and is driven through its dialog
// procedure: WM_INITDIALOG, on OK the notification PSN_APPLY, WM_DESTROY.
void Host::Properties(const std::string& mode) {
  ExplorerContext* c = Current();
  if (!c) {
    Say("properties: no explorer window");
    return;
  }
  ComPtr<Callback> cb = NewCallback(true, static_cast<HWND>(c->window->winId()));
  if (HostStore* store = Store(); store && c->folder)
    cb->SetObject(store->store(), ComPtr<IMAPIProp>::Share(c->folder.get()));
  ComPtr<IExchExt> ext = EntryPoint();
  if (!ext) return;
  Install(ext.get(), cb.get(), EECONTEXT_PROPERTYSHEETS);
  auto sheets = ext.As<IExchExtPropertySheets>(IID_IExchExtPropertySheets);
  const ULONG max = sheets ? sheets->GetMaxPageCount(EEPS_FOLDER) : 0;
  Say("property pages offered: " + std::to_string(max));
  if (max == 0) return;
  std::vector<PROPSHEETPAGE> pages(max);
  ULONG count = 0;
  HRESULT hr = sheets->GetPages(cb.get(), EEPS_FOLDER, pages.data(), &count);
  count = std::min(count, max);
  Say("GetPages result=" + Hex(hr) + " count=" + std::to_string(count));
  if (SUCCEEDED(hr) && count > 0) {
    if (mode == "gone") {
      cb->SetObject({}, {});
      Say("properties: the folder cannot be had any more");
    }
    QDialog sheet(c->window.get());
    sheet.setObjectName("FolderProperties");
    sheet.setWindowTitle(QString::fromStdString(DisplayName(c->folder.get())) + " Properties");
    auto* layout = new QVBoxLayout(&sheet);
    auto* tabs = new QTabWidget(&sheet);
    layout->addWidget(tabs);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &sheet);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &sheet, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &sheet, &QDialog::reject);
    std::vector<HWND> windows(count, 0);
    for (ULONG i = 0; i < count; ++i) {
      auto* tab = new QWidget(tabs);
      tabs->addTab(tab, QString::fromUtf8(pages[i].pszTitle ? pages[i].pszTitle : ""));
      windows[i] = static_cast<HWND>(tab->winId());
      if (pages[i].pfnDlgProc)
        pages[i].pfnDlgProc(windows[i], WM_INITDIALOG, 0, reinterpret_cast<LPARAM>(&pages[i]));
      // The page is as large as what the extension put into it.
      const QRect made = tab->childrenRect();
      tab->setMinimumSize(made.right() + 1, made.bottom() + 1);
    }
    const bool ok = sheet.exec() == QDialog::Accepted;
    for (ULONG i = 0; i < count; ++i) {
      if (!pages[i].pfnDlgProc) continue;
      if (ok) {
        PSHNOTIFY apply;
        apply.hdr = {windows[i], 0, PSN_APPLY};
        pages[i].pfnDlgProc(windows[i], WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&apply));
        Say("page " + std::to_string(i + 1) + " applied: " + std::to_string(apply.lResult));
      }
      pages[i].pfnDlgProc(windows[i], WM_DESTROY, 0, 0);
    }
  }
  sheets->FreePages(pages.data(), EEPS_FOLDER, count);
}

void Host::Await(const std::string& text, int ms) {
  QElapsedTimer t;
  t.start();
  for (;;) {
    {
      std::lock_guard lock(say_mutex);
      DrainTraceLocked();
      for (size_t i = await_from_; i < trace_lines.size(); ++i) {
        if (trace_lines[i].find(text) == std::string::npos) continue;
        await_from_ = i + 1;
        PrintLocked("await: seen \"" + text + "\"");
        return;
      }
    }
    if (t.elapsed() >= ms) break;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  Say("await: not seen \"" + text + "\" in " + std::to_string(ms) + " ms");
}

void Host::Dump(const std::string& mode) {
  HostStore* store = Store();
  if (!store) {
    Say("dump: no message store");
    return;
  }
  cvplatform::mapi::InspectOptions options;
  if (mode == "tree") options.items = options.properties = false;
  else if (mode != "all") options.properties = false;
  // Changes the add-in made are delivered before the store is read.
  cvplatform::mapi::WaitForNotifications();
  std::ostringstream out;
  cvplatform::mapi::DescribeProfile(store->profile(), out, options);
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) Say("dump: " + line);
}

namespace {

// The saves "hold-saves" holds: released by "hold-saves off" and at the
// shut-down.
struct SaveHold {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  int passed = 0;
};
std::shared_ptr<SaveHold> save_hold;

}  // namespace

void Host::HoldSaves(const std::string& prefix, int pass) {
  if (save_hold) {
    // The saves held so far go on.
    {
      std::lock_guard lock(save_hold->mutex);
      save_hold->released = true;
    }
    save_hold->released_cv.notify_all();
    cvplatform::mapi::SetMessageSaveHook(nullptr);
    save_hold.reset();
  }
  if (prefix == "off") return;
  save_hold = std::make_shared<SaveHold>();
  const std::thread::id host_thread = std::this_thread::get_id();
  cvplatform::mapi::SetMessageSaveHook([hold = save_hold, prefix, pass, host_thread](IMessage* message) {
    // The user's saves in the host go through; the add-in's are counted.
    if (std::this_thread::get_id() == host_thread) return;
    MapiBuffer<SPropValue> v;
    if (FAILED(HrGetOneProp(message, PR_SUBJECT, v.put())) || !v || !v->Value.lpszA) return;
    const std::string subject = v->Value.lpszA;
    if (subject.rfind(prefix, 0) != 0) return;
    std::unique_lock lock(hold->mutex);
    if (hold->released || hold->passed++ < pass) return;
    lock.unlock();
    Say("hold-saves: holding the save of \"" + subject + "\"");
    lock.lock();
    hold->released_cv.wait(lock, [&] { return hold->released; });
  });
  Say("hold-saves: the add-in's saves of \"" + prefix + "...\" after " + std::to_string(pass) + " are held");
}

void Host::StartTrace() {
  if (trace_window_) return;
  trace_window_ = cvplatform::ipc::Window::Create(kDebugViewerCaption);
  if (!trace_window_) {
    Say("trace: the debug viewer's window is taken");
    return;
  }
  {
    std::lock_guard lock(say_mutex);
    trace_window = trace_window_.get();
  }
  // A thread of its own prints lines that come while the host's thread is
  // busy: the receiving queue is short, and a full one loses lines.
  trace_thread_ = std::jthread([fd = trace_window_->fd()](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 50);
      std::lock_guard lock(say_mutex);
      DrainTraceLocked();
    }
  });
}

void Host::StopTrace() {
  if (!trace_window_) return;
  trace_thread_.request_stop();
  if (trace_thread_.joinable()) trace_thread_.join();
  {
    std::lock_guard lock(say_mutex);
    DrainTraceLocked();
    trace_window = nullptr;
  }
  trace_window_.reset();
}

void Host::OpenExplorer(bool with_app) {
  ExplorerContext ctx;
  ctx.ext = EntryPoint();
  if (!ctx.ext) return;
  auto model = std::make_shared<CommandBarsModel>();
  ctx.explorer = ComPtr<Explorer>(new Explorer(model));
  const size_t index = explorers_.size();
  ctx.window = std::make_unique<ExplorerWindow>(
      static_cast<int>(index + 1), model, [this, index](UINT id) { RunCommand(index, id); },
      [this](const std::string& path) { SwitchFolder(path); });
  if (show_windows_) ctx.window->show();
  app_->SetActiveExplorer(ctx.explorer.get());
  HWND window = static_cast<HWND>(ctx.window->winId());
  ctx.callback = NewCallback(with_app, window);
  ctx.callback->SetToolsMenu(ctx.window->ToolsMenu());
  explorers_.push_back(std::move(ctx));
  ExplorerContext& c = explorers_.back();
  Say("explorer " + std::to_string(explorers_.size()) + " opened");
  // A new explorer shows the top of the personal folders.
  if (HostStore* store = Store()) Show(c, store->SpecialFolder(PR_IPM_SUBTREE_ENTRYID));
  Install(c.ext.get(), c.callback.get(), EECONTEXT_VIEWER);

  ComPtr<IExchExtCommands> commands = c.ext.As<IExchExtCommands>(IID_IExchExtCommands);
  if (commands) {
    // Each window numbers the commands of its own menu.
    UINT base = kFirstCommandId;
    HRESULT hr = commands->InstallCommands(c.callback.get(), window, nullptr, &base, nullptr, 0, 0);
    Say("InstallCommands result=" + Hex(hr));
  }
}

// A menu item of explorer window `index` was picked: the extension that
// installed it runs the command.
void Host::RunCommand(size_t index, UINT id) {
  if (index >= explorers_.size()) return;
  ExplorerContext& c = explorers_[index];
  auto commands = c.ext.As<IExchExtCommands>(IID_IExchExtCommands);
  if (!commands) return;
  const HRESULT hr = commands->DoCommand(c.callback.get(), id);
  Say("DoCommand result=" + Hex(hr));
  // A command the extension leaves alone is the host's own.
  if (hr == S_FALSE && id == EECMDID_ToolsOptions) Say("menu: \"Options...\" is the host's own command");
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
  RefreshWindow(*c);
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
    auto* e = w->findChild<QLineEdit*>(QString::fromStdString(name));
    if (!e) {
      Say("answer field " + name + ": no such field");
      continue;
    }
    e->setText(QString::fromStdString(value));
    const bool hidden = e->echoMode() != QLineEdit::Normal;
    Say("answer field " + name + "=\"" + (hidden ? std::string(e->text().size(), '*') : value) + "\"");
  }
  for (const auto& [step, value] : a.steps) {
    if (step == "click") {
      Say(ClickControl(w, value));
    } else if (step == "pick") {
      Say(PickInControl(w, value));
    } else if (step == "list") {
      for (const auto& line : DescribeControls(w, value)) Say(line);
    } else if (step == "shot") {
      bool ok = w->grab().save(QString::fromStdString(value), "PNG");
      Say(std::string("screenshot ") + (ok ? "saved " : "failed ") + value);
    }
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

// The words of an answer that act on the dialog's controls (all others fill
// a field).
static bool IsAnswerStep(const std::string& key) {
  return key == "shot" || key == "click" || key == "pick" || key == "list";
}

// The echo of a script line, with the secrets in it masked: the values an
// answer fills into a dialog (its password fields are known only once the
// dialog is up, where each value is shown as the dialog shows it) and the
// value of a password setting.
static std::string EchoOf(const std::vector<std::string>& w, const std::string& line) {
  const std::string& cmd = w[0];
  auto secret_setting = [](std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == kRegPassword || name == kRegProxyPassword;
  };
  if ((cmd == "setting" || cmd == "machine-setting") && w.size() > 2 && secret_setting(w[1]))
    return cmd + " " + w[1] + " ****";
  if (cmd != "answer") return line;
  std::string echo = cmd;
  for (size_t i = 1; i < w.size(); ++i) {
    const auto eq = w[i].find('=');
    echo += " ";
    echo += eq == std::string::npos || IsAnswerStep(w[i].substr(0, eq)) ? w[i] : w[i].substr(0, eq + 1) + "****";
  }
  return echo;
}

bool Host::Execute(const std::vector<std::string>& w, const std::string& line) {
  const std::string& cmd = w[0];
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  Say("> " + EchoOf(w, line));
  if (cmd == "library") {
    library_ = arg(1);
  } else if (cmd == "version") {
    app_->SetVersion(arg(1));
  } else if (cmd == "machine-setting" || cmd == "setting") {
    using namespace cvplatform::registry;
    auto key = cmd == "setting" ? Key::Open(Hive::CurrentUser, std::string(kSettingsKey), true)
                                : Key::OpenFile(HiveFile(Hive::LocalMachine), std::string(kSettingsKey), true);
    if (!key || !key->WriteString(arg(1), arg(2))) Say(cmd + ": cannot write " + arg(1));
  } else if (cmd == "answer") {
    Answer a;
    for (size_t i = 1; i < w.size(); ++i) {
      auto eq = w[i].find('=');
      if (eq == std::string::npos) {
        a.button = w[i];
      } else if (IsAnswerStep(w[i].substr(0, eq))) {
        a.steps.emplace_back(w[i].substr(0, eq), w[i].substr(eq + 1));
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
    ComPtr<Callback> cb = NewCallback(arg(1) != "noapp", 0);
    Install(session_ext_.get(), cb.get(), EECONTEXT_SESSION);
  } else if (cmd == "explorer") {
    OpenExplorer(arg(1) != "noapp");
  } else if (cmd == "menu") {
    // The user picks an item of a window's Tools menu: a number names the
    // window (default the last one), other words the item's caption
    // (default the add-in's item).
    size_t window = explorers_.size();
    std::string caption;
    for (size_t i = 1; i < w.size(); ++i) {
      if (!w[i].empty() && w[i].find_first_not_of("0123456789") == std::string::npos)
        window = static_cast<size_t>(std::atoi(w[i].c_str()));
      else
        caption = w[i];
    }
    if (window < 1 || window > explorers_.size()) {
      Say("menu: no explorer window " + std::to_string(window));
    } else if (!explorers_[window - 1].window->TriggerItem(caption)) {
      Say(caption.empty() ? "menu: the add-in has no menu item" : "menu: no item \"" + caption + "\"");
    }
  } else if (cmd == "properties") {
    Properties(arg(1));
  } else if (cmd == "await") {
    Await(arg(1), w.size() > 2 ? std::atoi(arg(2).c_str()) : 30000);
  } else if (cmd == "folder") {
    SwitchFolder(arg(1));
  } else if (cmd == "select") {
    Select();
  } else if (cmd == "submit") {
    if (w.size() < 2) Say("submit: which message class?");
    else Submit(arg(1), arg(2));
  } else if (cmd == "dump") {
    Dump(arg(1));
  } else if (cmd == "trace") {
    StartTrace();
  } else if (cmd == "hold-saves") {
    HoldSaves(arg(1), std::atoi(arg(2).c_str()));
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
  } else if (UserCommand(w)) {
  } else {
    Say("unknown command: " + cmd);
  }
  return true;
}

void Host::ShutDown() {
  if (shut_down_) return;
  shut_down_ = true;
  HoldSaves("off", 0);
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
  StopTrace();
  // Threads of the add-in that still run must not meet the process's
  // static destructors (nor a session logged off under them): leave at once.
  if (can_unload_ && can_unload_() != S_OK) {
    std::cout.flush();
    std::_Exit(failed_ ? 1 : 0);
  }
  store_.reset();
  return failed_ ? 1 : 0;
}

}  // namespace cvhost
