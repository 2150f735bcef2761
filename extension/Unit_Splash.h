// The splash window the directory load shows for a second after its first
// load, and the seam through which the worker thread shows it.
#pragma once

#include <QDate>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "core/Unit_debugging.h"

class QLabel;

class TForm_Splash : public QWidget {
  Q_OBJECT
 public:
  explicit TForm_Splash(QWidget* parent = nullptr);

  QLabel* Image1;
  QLabel* Label_Version;
  QLabel* Image_easter;

  // From 21 to 31 March the Easter picture replaces the usual one.
  void ApplyDate(const QDate& today);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormShow();
};

// The splash window while it is shown.
extern QPointer<TForm_Splash> SplashForm;

// A splash screen that a worker thread can show and hide: the window itself
// is made, shown and freed on the user-interface thread.
std::unique_ptr<ISplashScreen> MakeSplashScreen();
