/*
 * Backs the application object with Qt and adds helpers for widget handles and for the
 * user-interface thread. Application() hands out the replacement set by SetApplication, or else
 * one Qt object built on first use. Message processing, quitting, message boxes and RunOnGuiThread
 * first look for a running application instance and do nothing without one.
 */
#include "platform/ui/application.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QWidget>
#include <atomic>

namespace cvplatform::ui {
namespace {

class QtApplicationObject : public ApplicationObject {
 public:
  HWND Handle() override {
    // A window that has gone away is no owner any more.
    HWND h = handle_.load();
    return h && WidgetFromHandle(h) ? h : 0;
  }
  void SetHandle(HWND handle) override { handle_ = handle; }
  void ProcessMessages() override {
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
  }
  void Terminate() override {
    // postEvent may be called from any thread and takes ownership of the heap-allocated event, so
    // it is not deleted here.
    if (auto* app = QCoreApplication::instance()) QCoreApplication::postEvent(app, new QEvent(QEvent::Quit));
  }
  void MessageBox(const std::string& text, const std::string& caption, MessageKind kind) override {
    // Widgets need a QApplication; with a plain QCoreApplication the message is dropped.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    QMessageBox box(kind == MessageKind::Error     ? QMessageBox::Critical
                    : kind == MessageKind::Warning ? QMessageBox::Warning
                                                   : QMessageBox::Information,
                    QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok,
                    WidgetFromHandle(Handle()));
    box.exec();
  }

 private:
  std::atomic<HWND> handle_{0};
};

QtApplicationObject& QtApp() {
  static QtApplicationObject app;
  return app;
}

// Not owned: a replacement must outlive its use here. Null selects the Qt object.
std::atomic<ApplicationObject*> replaced{nullptr};

}  // namespace

ApplicationObject& Application() {
  ApplicationObject* a = replaced.load();
  return a ? *a : QtApp();
}

void SetApplication(ApplicationObject* app) { replaced = app; }

QWidget* WidgetFromHandle(HWND handle) {
  if (!handle || !qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
  return QWidget::find(static_cast<WId>(handle));
}

// winId() creates the native window if the widget has none yet.
HWND HandleOfWidget(QWidget* widget) { return widget ? static_cast<HWND>(widget->winId()) : 0; }

bool RunOnGuiThread(std::function<void()> fn) {
  auto* app = QCoreApplication::instance();
  if (!app) return false;
  if (QThread::currentThread() == app->thread()) {
    fn();
    return true;
  }
  // True now means queued, not finished: fn runs later in the event loop, so its captures must
  // outlive the caller's frame.
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  return true;
}

bool OnGuiThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

}  // namespace cvplatform::ui
