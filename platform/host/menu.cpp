/*
 * Builds menus that extensions fill through a plain handle. The handle is the Menu's address:
 * Create enters it in a process-wide set, the destructor takes it out, and AppendMenu looks it up
 * there before passing the item to Append.
 */
#include "platform/host/menu.h"

#include <set>

namespace cvplatform::host {
namespace {

// The live menus, so that a stale or foreign handle is refused.
std::mutex& RegistryMutex() {
  // Never destroyed, so a menu that dies during static destruction can still lock it.
  static auto* mu = new std::mutex;
  return *mu;
}
std::set<Menu*>& Registry() {
  static auto* menus = new std::set<Menu*>;
  return *menus;
}

}  // namespace

std::shared_ptr<Menu> Menu::Create() {
  std::shared_ptr<Menu> menu(new Menu);
  std::lock_guard lock(RegistryMutex());
  Registry().insert(menu.get());
  return menu;
}

Menu::~Menu() {
  std::lock_guard lock(RegistryMutex());
  Registry().erase(this);
}

void Menu::Append(MenuItem item) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    // Copied under the lock and called after it, so the callback may call Items() without a
    // deadlock.
    notify = on_change_;
  }
  if (notify) notify();
}

std::vector<MenuItem> Menu::Items() const {
  std::lock_guard lock(mu_);
  return items_;
}

void Menu::SetOnChange(std::function<void()> on_change) {
  std::lock_guard lock(mu_);
  on_change_ = std::move(on_change);
}

}  // namespace cvplatform::host

bool AppendMenu(HMENU menu, UINT flags, UINT id, const char* text) {
  using cvplatform::host::Menu;
  Menu* target = nullptr;
  {
    std::lock_guard lock(cvplatform::host::RegistryMutex());
    // The lookup compares addresses only and does not touch what the handle points to.
    auto it = cvplatform::host::Registry().find(static_cast<Menu*>(menu));
    if (it == cvplatform::host::Registry().end()) return false;
    target = *it;
  }
  if (flags & MF_SEPARATOR) {
    target->Append({true, 0, {}});
  } else {
    if (!text) return false;
    target->Append({false, id, text});
  }
  return true;
}
