// One QApplication for the GUI test process (offscreen unless told otherwise).
#pragma once

#include <QApplication>

namespace cvtest {

inline QApplication& QtApp() {
  static int argc = 1;
  static char arg0[] = "cv_gui_tests";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace cvtest
