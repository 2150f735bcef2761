// The debug viewer's window: receives the add-in's debug lines over the debug
// channel and files each into one of ten list boxes by the activity tag it
// holds; "Clear" empties the boxes, "Save to File" appends them to "debug.log"
// in the current folder.
#pragma once

#include <QWidget>
#include <array>
#include <memory>
#include <string>

#include "platform/ipc/ipc.h"

class QListWidget;
class QPushButton;
class QSocketNotifier;

namespace cvtrace {

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // The window takes over the channel's receiving side (nullptr: a window
  // that receives nothing, for a test of its layout).
  explicit TForm1(std::unique_ptr<cvplatform::ipc::Window> channel, QWidget* parent = nullptr);
  ~TForm1() override;

  // Handles one received WM_COPYDATA text: cut to the receive buffer, filed
  // by its first tag, the box scrolled to it.
  void WMCopyData(const std::string& text);
  // Receives every line waiting on the channel, in arrival order.
  void ReceiveWaiting();

  // "Clear": empties all ten boxes.
  void Button1Click();
  // "Save to File": appends every box to "debug.log"; an error ends the save
  // there and is shown with its system error number.
  void Button2Click();

  // The box by its number in the control names (ListBox1 .. ListBox10).
  QListWidget* ListBox(int n) const { return boxes_[n - 1]; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::array<QListWidget*, 10> boxes_{};
  std::unique_ptr<cvplatform::ipc::Window> channel_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace cvtrace
