// An application object that records what the add-in asks of it.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/application.h"

namespace cvtest {

// Registers itself as the application object on construction and sets that registration to null on
// destruction, not back to an earlier object, so two must not overlap. Calls are counted or
// stored; a message box keeps its first string alone.
class FakeApplication : public cvplatform::ui::ApplicationObject {
 public:
  FakeApplication() { cvplatform::ui::SetApplication(this); }
  ~FakeApplication() override { cvplatform::ui::SetApplication(nullptr); }
  HWND Handle() override { return handle; }
  void SetHandle(HWND h) override { handle = h; }
  void ProcessMessages() override { ++processed; }
  void Terminate() override { ++terminated; }
  void MessageBox(const std::string& text, const std::string&, cvplatform::ui::MessageKind) override {
    boxes.push_back(text);
  }

  HWND handle = 0;
  int processed = 0;
  int terminated = 0;
  std::vector<std::string> boxes;
};

}  // namespace cvtest
