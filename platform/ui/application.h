// The "application object" of the window side: the main window handle that
// owns the add-in's dialogs, one pass over pending window messages, the
// terminate request and message boxes. Replaceable as a whole for tests.
#pragma once

#include <functional>
#include <string>

#include "platform/com/exchext.h"

class QWidget;

namespace cvplatform::ui {

enum class MessageKind { Information, Warning, Error };

class ApplicationObject {
 public:
  virtual ~ApplicationObject() = default;
  // The window that owns the add-in's dialogs (0 = none).
  virtual HWND Handle() = 0;
  virtual void SetHandle(HWND handle) = 0;
  // Lets the pending window messages of the calling thread be processed once.
  virtual void ProcessMessages() = 0;
  // Posts a quit message to the host's user-interface thread.
  virtual void Terminate() = 0;
  // A modal message box with an OK button, owned by the main window.
  virtual void MessageBox(const std::string& text, const std::string& caption, MessageKind kind) = 0;
};

// The application object in use (the Qt one unless a test replaced it).
ApplicationObject& Application();
// Replaces the application object; nullptr restores the Qt one.
void SetApplication(ApplicationObject* app);

// The widget behind a window handle, or nullptr when it is gone.
QWidget* WidgetFromHandle(HWND handle);
HWND HandleOfWidget(QWidget* widget);

// Runs fn on the user-interface thread: at once when called there, else as a
// queued call (the caller never waits). Dropped when there is no application
// (false).
bool RunOnGuiThread(std::function<void()> fn);
// True on the user-interface thread of a running application.
bool OnGuiThread();

}  // namespace cvplatform::ui
