// A simple explorer window: the command bars (with the add-in's status box),
// a folder tree and an item list.
#pragma once

#include <QMainWindow>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/object_model.h"

class QTreeWidget;
class QListWidget;

namespace cvhost {

using cvplatform::host::CommandBarsModel;

class ExplorerWindow : public QMainWindow {
  Q_OBJECT
 public:
  ExplorerWindow(int number, std::shared_ptr<CommandBarsModel> model);
  ~ExplorerWindow() override;

 public slots:
  // Rebuilds the toolbars from the model.
  void RefreshBars();
  // Shows the store's folders, the current one selected, and its items.
  void ShowFolder(const std::vector<std::string>& folders, const std::string& current,
                  const std::vector<std::string>& items);

 private:
  int number_;
  std::shared_ptr<CommandBarsModel> model_;
  QTreeWidget* folders_;
  QListWidget* items_;
  QList<QToolBar*> bars_;
  std::shared_ptr<std::atomic<bool>> refresh_pending_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace cvhost
