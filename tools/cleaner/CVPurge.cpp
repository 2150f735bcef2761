// CVPurge: cleans what the synchronisation left in the default store of every
// profile, showing its progress, then ends by itself.
#include <QApplication>
#include <QTimer>
#include <algorithm>

#include "tools/cleaner/Unit_Main_CVPurge.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  cvpurge::TForm1 form;
  // A tool window does not end the program when it closes: the end of the
  // run does.
  QObject::connect(&form, &cvpurge::TForm1::Finished, &app, &QCoreApplication::quit, Qt::QueuedConnection);
  form.show();
  // The run starts with the window's first activation; where the window
  // system activates nothing (offscreen), it starts once the loop runs.
  QTimer::singleShot(0, &form, [&form] { form.FormActivate(); });
  int result = app.exec();
  return std::max(result, form.ExitCode());
}
