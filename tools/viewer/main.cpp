// cvtrace: the debug viewer. It must run before the mail client starts the
// add-in, which looks for the viewer's window once, at its start.
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <iostream>

#include "vocabulary/vocabulary.h"
#include "tools/viewer/TForm1.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  auto channel = cvplatform::ipc::Window::Create(kDebugViewerCaption);
  if (!channel) {
    // Another viewer holds the channel: it keeps it.
    const bool running = cvplatform::ipc::Target::Find(kDebugViewerCaption) != nullptr;
    const QString text = running ? QStringLiteral("A debug viewer is already running.")
                                 : QStringLiteral("The debug channel cannot be opened.");
    std::cerr << "cvtrace: " << text.toStdString() << std::endl;
    const QString platform = QGuiApplication::platformName();
    if (platform != "offscreen" && platform != "minimal") QMessageBox::warning(nullptr, "cvtrace", text);
    return 1;
  }
  cvtrace::TForm1 form(std::move(channel));
  form.show();
  return app.exec();
}
