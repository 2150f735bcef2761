// Menus of the host's windows: the stand-in for a menu handle and for
// appending items to it. A menu is a list of items that the host's window
// shows; an extension appends to the menu the host hands it and learns of a
// click through its command id.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/exchext.h"

// Flags of AppendMenu.
constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_SEPARATOR = 0x0800;

// Appends an item (a text with its command id, or a separator) to the menu;
// false when the handle names no live menu.
bool AppendMenu(HMENU menu, UINT flags, UINT id, const char* text);

namespace cvplatform::host {

struct MenuItem {
  bool separator = false;
  UINT id = 0;
  std::string text;
};

class Menu {
 public:
  // A new menu, known to AppendMenu by its handle until it is destroyed.
  static std::shared_ptr<Menu> Create();
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  HMENU Handle() { return this; }
  void Append(MenuItem item);
  std::vector<MenuItem> Items() const;
  // Called (on the appending thread) after each change.
  void SetOnChange(std::function<void()> on_change);

 private:
  Menu() = default;
  mutable std::mutex mu_;
  std::vector<MenuItem> items_;
  std::function<void()> on_change_;
};

}  // namespace cvplatform::host
