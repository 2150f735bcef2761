// The debug channel to the viewer, the status box on the add-in's toolbar and
// the seam through which the splash window is shown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/com/hostmodel.h"
#include "platform/ipc/ipc.h"
#include "vocabulary/vocabulary.h"

// Lines longer than this many bytes are cut.
inline constexpr size_t kDebugLineMax = 250;

// Activity tags at the start of a line; the viewer files lines by them.
inline constexpr char TagRmsg[] = "[rmsg]";
inline constexpr char TagSmsg[] = "[smsg]";
inline constexpr char TagRfld[] = "[rfld]";
inline constexpr char TagSfld[] = "[sfld]";
inline constexpr char TagSatt[] = "[satt]";
inline constexpr char TagAppointment[] = "[ipm.appointment]";
inline constexpr char TagTask[] = "[ipm.task]";
inline constexpr char TagContact[] = "[ipm.contact]";

// A viewer was found at start-up; lines are sent only while set.
extern std::atomic<bool> DebugEnabled;
// The viewer found at start-up; the target of every line.
extern std::unique_ptr<cvplatform::ipc::Target> DebugViewerWindow;

// Looks for the viewer's window (once, at start-up): sets DebugViewerWindow
// and DebugEnabled. True when found.
bool find_debug_viewer();
// Forgets the viewer (shut-down of the process, tests).
void forget_debug_viewer();

// The line as sent: time of day, a blank, the text; cut to kDebugLineMax
// bytes, never inside a character.
std::string build_debug_line(std::string_view time_of_day, std::string_view text);
// The local time of day as "HH:MM:SS".
std::string debug_time_of_day();

// Sends one line to the viewer; returns at once when none was found.
void debug_write(std::string_view text);
// True when a line written now may be kept (a viewer was found or a sink is
// set): lines written for every item are only built then.
bool debug_kept();
// Also hands every line's text (without the time of day, before cutting) to
// sink, synchronously on the writing thread, under DebugLock; an empty sink
// removes it. For tests that read the lines a cycle wrote.
void set_debug_sink(std::function<void(std::string_view)> sink);

// The texts of the status box's five entries, positions 1 to 5.
inline constexpr const char* kStatusTexts[5] = {"Idle ...", "Sending appointmens ...",
                                                "Retrieving groups/users ... Please wait.",
                                                "Done. Start parsing ...", "Custom"};

// Creates the toolbar "CV" with the status box on the application's active
// explorer and keeps the box in StatusCombo. False when the host refused.
bool create_status_toolbar(IOlApplication* app);
// Selects entry 1..5 of the status box (only while the box reads disabled).
void show_status(int32_t position);
// Shows a free text in entry 5 and selects it.
void show_status_text(const std::string& text);
// Shows a failure of the server's requests: text in entry 5, tool_tip as the
// box's tool tip. Until clear_status_failure, show_status and
// show_status_text leave the box alone, so that the workers' progress texts
// do not hide the failure.
void show_status_failure(const std::string& text, const std::string& tool_tip);
// Ends a failure shown: the box selects entry 1 ("Idle ..."). Nothing when no
// failure is shown.
void clear_status_failure();
// A failure is shown.
bool status_failure_shown();

// The splash window as the directory load sees it. The extension supplies
// the real window; without one, nothing is shown.
class ISplashScreen {
 public:
  virtual ~ISplashScreen() = default;
  // Creates and shows the window with this version text.
  virtual void Show(const std::string& version) = 0;
  // Hides and frees it.
  virtual void Hide() = 0;
};
using SplashFactory = std::function<std::unique_ptr<ISplashScreen>()>;
void SetSplashFactory(SplashFactory factory);
// A new splash window, or nullptr when no factory is set.
std::unique_ptr<ISplashScreen> CreateSplashScreen();
