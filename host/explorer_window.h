// A simple explorer window: the command bars (with the add-in's status box),
// a folder tree and an item list.
#pragma once

#include <QMainWindow>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host_store.h"
#include "platform/host/menu.h"
#include "platform/host/object_model.h"

class QTreeWidget;
class QMenu;

namespace cvhost {

using cvplatform::host::CommandBarsModel;

class ExplorerWindow : public QMainWindow {
  Q_OBJECT
 public:
  // on_command runs when the user picks an extension's menu item (with its
  // command id); on_folder when the user picks a folder in the tree (with its
  // path below the IPM subtree).
  ExplorerWindow(int number, std::shared_ptr<CommandBarsModel> model, std::function<void(UINT)> on_command,
                 std::function<void(const std::string&)> on_folder);
  ~ExplorerWindow() override;

  // The Tools menu that extensions append their items to.
  const std::shared_ptr<cvplatform::host::Menu>& ToolsMenu() const { return tools_; }
  // Picks the Tools menu item with this caption as the user would (empty: the
  // last item an extension added); false when the menu has no such item.
  bool TriggerItem(const std::string& caption);

 public slots:
  // Rebuilds the toolbars from the model.
  void RefreshBars();
  // Rebuilds the extensions' items of the Tools menu.
  void RefreshMenu();
  // Shows the store's folder tree with the folder at current_path selected,
  // titled name, and its item list.
  void ShowFolder(const std::vector<FolderRow>& folders, const std::string& current_path, const std::string& name,
                  const ItemView& items);

 private:
  int number_;
  std::shared_ptr<CommandBarsModel> model_;
  QTreeWidget* folders_;
  QTreeWidget* items_;
  QMenu* tools_menu_;
  std::shared_ptr<cvplatform::host::Menu> tools_ = cvplatform::host::Menu::Create();
  std::function<void(UINT)> on_command_;
  std::function<void(const std::string&)> on_folder_;
  bool showing_folder_ = false;
  QList<QToolBar*> bars_;
  std::shared_ptr<std::atomic<bool>> refresh_pending_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace cvhost
