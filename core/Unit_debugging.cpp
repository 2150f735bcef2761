/*
 * Carries debug lines to a viewer window and an optional sink, and drives a toolbar combo box that
 * shows progress or a failure. DebugLock guards the viewer and the sink, while atomic flags let
 * debug_write return without locking when neither is there. StatusLock guards StatusCombo and
 * failure_shown. The box stays untouched until create_status_toolbar has stored it, and its
 * changes of entry after that go through SelectEntry. The splash factory has a mutex of its own.
 */
#include "core/Unit_debugging.h"

#include <ctime>
#include <mutex>

#include "core/Unit_GLOBALVARIABLE.h"
#include "platform/common/clock.h"

std::atomic<bool> DebugEnabled{false};
std::unique_ptr<cvplatform::ipc::Target> DebugViewerWindow;

namespace {
std::mutex splash_mutex;
SplashFactory splash_factory;
}  // namespace

bool find_debug_viewer() {
  std::lock_guard lock(DebugLock);
  DebugViewerWindow = cvplatform::ipc::Target::Find(kDebugViewerCaption);
  DebugEnabled = DebugViewerWindow != nullptr;
  return DebugEnabled;
}

void forget_debug_viewer() {
  std::lock_guard lock(DebugLock);
  DebugEnabled = false;
  DebugViewerWindow.reset();
}

std::string build_debug_line(std::string_view time_of_day, std::string_view text) {
  std::string line;
  line.reserve(time_of_day.size() + 1 + text.size());
  line.append(time_of_day).append(" ").append(text);
  if (line.size() > kDebugLineMax) {
    // The line is longer than the limit here, so line[cut] is a valid byte. With a two-byte
    // character at offsets 249 and 250, cut moves from 250 to 249 and the character is dropped
    // whole.
    size_t cut = kDebugLineMax;
    // Step back over continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  return line;
}

std::string debug_time_of_day() {
  std::time_t now = static_cast<std::time_t>(cvplatform::WallClockUnixSeconds());
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

namespace {
// Guarded by DebugLock.
std::function<void(std::string_view)>& DebugSink() {
  // Allocated once and never freed, so that a line written while the process is ending still finds
  // a live object.
  static auto* sink = new std::function<void(std::string_view)>;
  return *sink;
}
// Mirrors whether the sink holds a function, so that writers can test for it without taking
// DebugLock.
std::atomic<bool> debug_sink_set{false};
}  // namespace

void set_debug_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(DebugLock);
  debug_sink_set = static_cast<bool>(sink);
  DebugSink() = std::move(sink);
}

bool debug_kept() { return debug_sink_set || DebugEnabled; }

// Both flags are read before locking, so the sink and the viewer are tested again under the lock:
// set_debug_sink or forget_debug_viewer may have run in between. The sink comes first and gets the
// text even when there is no viewer.
void debug_write(std::string_view text) {
  if (debug_sink_set) {
    std::lock_guard lock(DebugLock);
    if (DebugSink()) DebugSink()(text);
  }
  if (!DebugEnabled) return;
  std::lock_guard lock(DebugLock);
  if (!DebugViewerWindow) return;
  std::string line = build_debug_line(debug_time_of_day(), text);
  // The record carries the terminating zero byte.
  DebugViewerWindow->Send(cvplatform::ipc::WM_COPYDATA, 0, line.c_str(), static_cast<uint32_t>(line.size() + 1));
}

bool create_status_toolbar(IOlApplication* app) {
  if (!app) return false;
  ComPtr<IOlExplorer> explorer;
  ComPtr<IOlCommandBars> bars;
  ComPtr<IOlCommandBar> bar;
  if (FAILED(app->ActiveExplorer(explorer.put())) || !explorer) return false;
  if (FAILED(explorer->get_CommandBars(bars.put())) || !bars) return false;
  if (FAILED(bars->Add("CV", msoBarTop, false, true, bar.put())) || !bar) return false;
  bar->put_Visible(true);

  std::lock_guard lock(StatusLock);
  ComPtr<IOlCommandBarControls> controls;
  ComPtr<IOlCommandBarControl> control;
  if (FAILED(bar->get_Controls(controls.put())) || !controls) return false;
  if (FAILED(controls->Add(msoControlComboBox, 1, 1, 1, true, control.put())) || !control) return false;
  auto combo = control.As<IOlCommandBarComboBox>(IID_OlCommandBarComboBox);
  if (!combo) return false;
  combo->put_BeginGroup(true);
  // The box counts its entries from 1, the array from 0.
  for (int i = 0; i < 5; ++i) combo->AddItem(kStatusTexts[i], i + 1);
  combo->put_ListIndex(1);
  combo->put_Width(300);
  // Disabled is the box's resting state: show_status leaves an enabled box alone.
  combo->put_Enabled(false);
  combo->put_Style(msoComboLabel);
  // Stored only after each checked step has succeeded, so a failure on the way leaves StatusCombo
  // as it was.
  StatusCombo = combo;
  return true;
}

namespace {
// A request failure is shown; under StatusLock.
bool failure_shown = false;

// Selects entry `position` (after writing `text` into it when given) with
// that tool tip; under StatusLock.
void SelectEntry(int32_t position, const std::string* text, const std::string* tool_tip) {
  // The box is enabled only for the length of the change. Leaving it enabled would make
  // show_status skip every later call.
  StatusCombo->put_Enabled(true);
  if (text) StatusCombo->put_List(position, *text);
  StatusCombo->put_ListIndex(position);
  std::string shown;
  if (tool_tip) {
    StatusCombo->put_ToolTipText(*tool_tip);
  } else if (SUCCEEDED(StatusCombo->get_List(position, &shown))) {
    StatusCombo->put_ToolTipText(shown);
  }
  StatusCombo->put_Enabled(false);
}
}  // namespace

void show_status(int32_t position) {
  std::lock_guard lock(StatusLock);
  if (ExtensionStopped || !StatusCombo || failure_shown) return;
  bool enabled = true;
  if (FAILED(StatusCombo->get_Enabled(&enabled)) || enabled) return;
  SelectEntry(position, nullptr, nullptr);
}

void show_status_text(const std::string& text) {
  std::lock_guard lock(StatusLock);
  if (!StatusCombo || failure_shown) return;
  SelectEntry(5, &text, nullptr);
}

void show_status_failure(const std::string& text, const std::string& tool_tip) {
  std::lock_guard lock(StatusLock);
  // Set even when there is no box, so progress texts are also held back from a box created later,
  // until clear_status_failure.
  failure_shown = true;
  if (StatusCombo) SelectEntry(5, &text, &tool_tip);
}

void clear_status_failure() {
  std::lock_guard lock(StatusLock);
  // Without this test, a call with no failure pending would replace the current progress text with
  // entry 1.
  if (!failure_shown) return;
  failure_shown = false;
  if (StatusCombo) SelectEntry(1, nullptr, nullptr);
}

bool status_failure_shown() {
  std::lock_guard lock(StatusLock);
  return failure_shown;
}

void SetSplashFactory(SplashFactory factory) {
  std::lock_guard lock(splash_mutex);
  splash_factory = std::move(factory);
}

std::unique_ptr<ISplashScreen> CreateSplashScreen() {
  // The factory is copied under the mutex and called after its release, so a slow factory holds up
  // nobody and one that calls SetSplashFactory does not deadlock.
  SplashFactory f;
  {
    std::lock_guard lock(splash_mutex);
    f = splash_factory;
  }
  return f ? f() : nullptr;
}
