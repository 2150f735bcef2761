/*
 * Sorts incoming trace lines into ten list boxes by the tag found in them and appends the boxes to
 * debug.log on request. A line comes in through the channel's socket notifier, passes
 * ReceiveWaiting and WMCopyData, and ends in the box of the first matching tag. Three tables steer
 * this: kBoxes lays out the boxes, kTagOrder routes the lines and kSaveOrder arranges the saved
 * text. The box number ties them together, and boxes_ keeps box n at index n - 1.
 */
#include "tools/viewer/TForm1.h"

#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "vocabulary/vocabulary.h"
#include "platform/ui/application.h"

namespace {

// One list box with its caption panel: control number, caption, geometry,
// whether it starts with one empty line, the tag it receives (empty: the
// general box) and the header its lines are saved under.
struct BoxLayout {
  // Each number may occur only once, since the constructor uses it to choose the slot in boxes_.
  // The other two tables refer to boxes by it.
  int number;
  const char* caption;
  int left, top, width, height;
  bool starts_with_empty_line;
  std::string_view tag;
  const char* save_header;
};

constexpr BoxLayout kBoxes[] = {
    {1, "Global", 8, 25, 521, 81, false, "", "[GLOBAL]"},
    {4, "recv folder", 8, 121, 257, 81, true, "[rfld]", "[RFLD]"},
    {5, "send folder", 272, 121, 257, 81, false, "[sfld]", "[SFLD]"},
    {2, "recv messages", 8, 217, 257, 81, true, "[rmsg]", "[RMSG]"},
    {8, "send messages", 272, 217, 257, 81, true, "[smsg]", "[SMSG]"},
    {3, "Appointments", 8, 313, 257, 81, true, "[ipm.appointment]", "[IPM.A]"},
    {10, "send attachments", 272, 313, 257, 81, true, "[satt]", "[SATT]"},
    {6, "Tasks", 8, 409, 257, 81, true, "[ipm.task]", "[IPM.T]"},
    {9, "recv attachments", 272, 409, 257, 81, true, "[ratt]", "[RATT]"},
    {7, "Calendar", 8, 505, 521, 81, true, "[ipm.contact]", "[IPM.C]"},
};

// The tags in the order they are looked for, with the box each fills.
constexpr std::pair<std::string_view, int> kTagOrder[] = {
    {"[ipm.appointment]", 3}, {"[ipm.contact]", 7}, {"[ipm.task]", 6}, {"[rmsg]", 2}, {"[smsg]", 8},
    {"[rfld]", 4},            {"[sfld]", 5},        {"[satt]", 10},    {"[ratt]", 9},
};

// The boxes in the order "Save to File" writes them.
constexpr int kSaveOrder[] = {1, 4, 5, 2, 8, 3, 6, 7, 10, 9};

constexpr int kPanelHeight = 17;
const char* const kLightGreen = "#C0DCC0";
const char* const kGreen = "#008000";

// Sizes are in pixels like the fixed geometry, so the text keeps its proportion to the boxes.
QFont PixelFont(const char* family, int pixels, bool bold = false) {
  QFont f(QString::fromLatin1(family));
  f.setPixelSize(pixels);
  f.setBold(bold);
  return f;
}

const BoxLayout& LayoutOf(int number) {
  for (const auto& b : kBoxes)
    if (b.number == number) return b;
  // An unknown number falls back to the Global layout, so the returned reference is valid in any
  // case.
  return kBoxes[0];
}

}  // namespace

namespace cvtrace {

TForm1::TForm1(std::unique_ptr<cvplatform::ipc::Window> channel, QWidget* parent)
    : QWidget(parent, Qt::Tool), channel_(std::move(channel)) {
  setObjectName("Form1");
  setWindowTitle(QString::fromUtf8(kDebugViewerCaption));
  setFixedSize(536, 626);
  setFont(PixelFont("MS Sans Serif", 11));

  for (const auto& b : kBoxes) {
    auto* panel = new QLabel(QString::fromLatin1(b.caption), this);
    panel->setObjectName(QString("Panel%1").arg(b.number));
    // The caption sits directly on top of its box: for Global, 25 - 17 puts it at y = 8.
    panel->setGeometry(b.left, b.top - kPanelHeight, b.width, kPanelHeight);
    panel->setAlignment(Qt::AlignCenter);
    panel->setFont(PixelFont("Arial", 11, true));
    panel->setAutoFillBackground(true);
    panel->setStyleSheet(QString("background-color: %1;").arg(kLightGreen));

    auto* box = new QListWidget(this);
    box->setObjectName(QString("ListBox%1").arg(b.number));
    box->setGeometry(b.left, b.top, b.width, b.height);
    box->setFont(PixelFont("Arial", 9));
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setStyleSheet(QString("QListWidget { color: %1; } QListWidget::item { height: 12px; }").arg(kGreen));
    if (b.starts_with_empty_line) box->addItem(QString());
    boxes_[b.number - 1] = box;
  }

  auto* clear = new QPushButton("Clear", this);
  clear->setObjectName("Button1");
  clear->setGeometry(8, 594, 75, 25);
  connect(clear, &QPushButton::clicked, this, [this] { Button1Click(); });
  auto* save = new QPushButton("Save to File", this);
  save->setObjectName("Button2");
  save->setGeometry(448, 593, 83, 25);
  connect(save, &QPushButton::clicked, this, [this] { Button2Click(); });

  // Lines are handled on the window's thread, one after another, in the
  // order they arrive.
  if (channel_) {
    // A null channel is allowed: no notifier is made then, and ReceiveWaiting returns at once.
    notifier_ = new QSocketNotifier(channel_->fd(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { ReceiveWaiting(); });
  }
}

TForm1::~TForm1() = default;

void TForm1::ReceiveWaiting() {
  if (!channel_) return;
  cvplatform::ipc::DrainCopyData(*channel_, cvplatform::ipc::kViewerLineMax,
                                 [this](std::string text) { WMCopyData(text); });
}

// Wraps the text in a WM_COPYDATA message again so that CopyDataText applies its handling and the
// kViewerLineMax limit before the line is shown.
void TForm1::WMCopyData(const std::string& received) {
  cvplatform::ipc::Message m;
  m.msg = cvplatform::ipc::WM_COPYDATA;
  m.data = received;
  const std::string text = cvplatform::ipc::CopyDataText(m, cvplatform::ipc::kViewerLineMax);
  int target = 1;
  // A tag counts anywhere in the line, and the first match in table order wins: a line with both
  // [rmsg] and [ipm.task] goes to box 6, because [ipm.task] is looked for earlier. Without a known
  // tag it stays in box 1.
  for (const auto& [tag, box] : kTagOrder) {
    if (text.find(tag) != std::string::npos) {
      target = box;
      break;
    }
  }
  QListWidget* box = ListBox(target);
  box->addItem(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  box->setCurrentRow(box->count() - 1);
  box->scrollToBottom();
}

// The empty line some boxes start with is not put back.
void TForm1::Button1Click() {
  for (auto* box : boxes_) box->clear();
}

void TForm1::Button2Click() {
  // Append mode adds a new block with each save, and binary mode keeps the explicit CR LF
  // unchanged on every platform.
  FILE* f = std::fopen("debug.log", "ab");
  int error = f ? 0 : errno;
  // Does nothing once error is set, so the first failure is the one reported. EIO stands in when a
  // short write leaves errno at 0.
  auto line = [&](const QString& s) {
    if (error) return;
    QByteArray bytes = s.toUtf8();
    bytes.append("\r\n");
    if (std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), f) != static_cast<size_t>(bytes.size()))
      error = errno ? errno : EIO;
  };
  auto box = [&](int number) {
    line(QString());
    line(QString::fromLatin1(LayoutOf(number).save_header));
    line(QString());
    QListWidget* b = ListBox(number);
    for (int i = 0; i < b->count(); ++i) line(b->item(i)->text());
  };
  if (f) {
    line(QString());
    line(QString(86, QChar('-')));
    line("[GLOBAL]");
    line(QString());
    QListWidget* global = ListBox(1);
    for (int i = 0; i < global->count(); ++i) line(global->item(i)->text());
    // Global is already written above, where the dashed line takes the place of the blank one that
    // box() puts before a header.
    for (int number : kSaveOrder)
      if (number != 1) box(number);
    // Writes are buffered, so a full disk may show only at the flush or the close. The file is
    // closed in either case, without replacing an earlier error.
    if (!error && std::fflush(f) != 0) error = errno ? errno : EIO;
    if (std::fclose(f) != 0 && !error) error = errno ? errno : EIO;
  }
  if (error) {
    cvplatform::ui::Application().MessageBox(
        "I/O error " + std::to_string(error) + ": " + std::strerror(error) + " (debug.log).", "cvtrace",
        cvplatform::ui::MessageKind::Error);
  }
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Centred on the screen each time the window is shown.
  if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    // The frame is measured, not the 536 x 626 client area, so title bar and borders count. A
    // frame of 536 x 656 on a 1920 x 1080 screen moves to 692, 212.
    const QSize outer = frameGeometry().size();
    move(area.width() / 2 - outer.width() / 2, area.height() / 2 - outer.height() / 2);
  }
}

}  // namespace cvtrace
