/*
 * Shows a frameless splash picture with the version text and takes it away again. Show and Hide
 * pass their work to RunOnGuiThread, so that the caller's thread touches no widget; SplashForm
 * links the two calls and becomes null by itself when the window is destroyed.
 */
#include "extension/Unit_Splash.h"

#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>

#include "platform/ui/application.h"

QPointer<TForm_Splash> SplashForm;

TForm_Splash::TForm_Splash(QWidget* parent) : QWidget(parent) {
  setObjectName("Form_Splash");
  setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  // Client area 298 x 149 inside a border of one pixel.
  setFixedSize(300, 151);
  setStyleSheet("#Form_Splash { border: 1px solid black; }");

  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setGeometry(0, 0, 300, 150);
  Image1->setPixmap(QPixmap(":/cvlink/splash.jpg"));

  Label_Version = new QLabel(this);
  Label_Version->setObjectName("Label_Version");
  QFont f("Arial");
  f.setBold(true);
  f.setPixelSize(11);
  Label_Version->setFont(f);
  Label_Version->setAttribute(Qt::WA_TranslucentBackground);
  Label_Version->setGeometry(12, 8, 120, 14);

  Image_easter = new QLabel(this);
  Image_easter->setObjectName("Image_easter");
  Image_easter->setGeometry(-2, -1, 300, 150);
  Image_easter->setPixmap(QPixmap(":/cvlink/easter.jpg"));
  Image_easter->hide();
  // The version text is drawn over both pictures.
  Label_Version->raise();
}

// Switches in one direction only, which is enough because Show builds a new form each time. Both
// end days count: 31 March still shows the Easter picture, 1 April the usual one.
void TForm_Splash::ApplyDate(const QDate& today) {
  if (today.month() == 3 && today.day() >= 21 && today.day() <= 31) {
    Image1->hide();
    Image_easter->show();
  }
}

void TForm_Splash::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  FormShow();
}

void TForm_Splash::FormShow() { ApplyDate(QDate::currentDate()); }

namespace {

class QueuedSplash : public ISplashScreen {
 public:
  void Show(const std::string& version) override {
    // The text is captured by value, so the lambda does not rely on the caller's string.
    cvplatform::ui::RunOnGuiThread([version] {
      delete SplashForm.data();
      auto* form = new TForm_Splash;
      // Closing frees the window, so the close in Hide also destroys it.
      form->setAttribute(Qt::WA_DeleteOnClose);
      form->Label_Version->setText(QString::fromStdString(version));
      if (QScreen* screen = QGuiApplication::primaryScreen()) {
        form->move(screen->geometry().center() - form->rect().center());
      }
      SplashForm = form;
      form->show();
      // Paints at once instead of waiting for the event loop.
      form->repaint();
    });
  }
  void Hide() override {
    cvplatform::ui::RunOnGuiThread([] {
      if (SplashForm) SplashForm->close();
    });
  }
};

}  // namespace

std::unique_ptr<ISplashScreen> MakeSplashScreen() { return std::make_unique<QueuedSplash>(); }
