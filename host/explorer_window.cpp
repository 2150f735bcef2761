/*
 * Shows one explorer of the host: a Tools menu, a folder tree, an item list and the tool bars.
 * Changes in model_ and tools_ arrive through listeners that only queue RefreshBars and
 * RefreshMenu, so widgets are rebuilt from the event loop and not inside the notifier's call.
 * Folder contents are pushed in by ShowFolder. What the user picks goes out through on_command_
 * and on_folder_, either of which may be empty.
 */
#include "host/explorer_window.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QPointer>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

#include "platform/com/exchext.h"

namespace cvhost {

ExplorerWindow::ExplorerWindow(int number, std::shared_ptr<CommandBarsModel> model,
                               std::function<void(UINT)> on_command, std::function<void(const std::string&)> on_folder)
    : number_(number), model_(std::move(model)), on_command_(std::move(on_command)), on_folder_(std::move(on_folder)) {
  setObjectName(QString("Explorer%1").arg(number));
  setWindowTitle(QString("Inbox - cvhost (explorer %1)").arg(number));
  resize(960, 560);
  menuBar()->addMenu("&File");
  tools_menu_ = menuBar()->addMenu("&Tools");
  tools_menu_->setObjectName("ToolsMenu");
  // The host's own item: extensions are offered its command first.
  QAction* options = tools_menu_->addAction("&Options...");
  options->setObjectName("ToolsOptions");
  connect(options, &QAction::triggered, this, [this] {
    if (on_command_) on_command_(EECMDID_ToolsOptions);
  });

  auto* split = new QSplitter(this);
  folders_ = new QTreeWidget(split);
  folders_->setObjectName("Folders");
  folders_->setHeaderLabel("Folders");
  // The placeholder carries no path, and the first ShowFolder clears it away.
  new QTreeWidgetItem(folders_, QStringList("(no message store yet)"));
  items_ = new QTreeWidget(split);
  items_->setObjectName("Items");
  items_->setRootIsDecorated(false);
  split->setSizes({260, 640});
  setCentralWidget(split);
  // A folder picked in the tree is shown as the host shows any folder switch.
  connect(folders_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    // ShowFolder selects an item while it rebuilds the tree; without the flag that would be
    // reported as a pick by the user and ask for the folder again. item is null when no item is
    // current.
    if (showing_folder_ || !item || !on_folder_) return;
    on_folder_(item->data(0, Qt::UserRole).toString().toStdString());
  });

  // Changes may come from any thread. They reach the window as one queued
  // call on the application object (which outlives every window), and a
  // burst of changes is shown by a single refresh.
  QPointer<ExplorerWindow> self(this);
  // Captured separately and not through this, since the queued call may run after the window is
  // gone.
  auto pending = refresh_pending_;
  model_->SetListener([self, pending] {
    // exchange returns the old value: the first change of a burst finds false and queues the
    // refresh, the others find true and leave.
    if (pending->exchange(true)) return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, pending] {
          // Cleared before the refresh, not after it: a change that comes while the bars are being
          // rebuilt then queues another refresh and is not lost.
          pending->store(false);
          if (self) self->RefreshBars();
        },
        Qt::QueuedConnection);
  });
  // Runs with the listener already set, so a change made after this snapshot still leads to a
  // refresh.
  RefreshBars();
  // Extensions append to the Tools menu on the host's thread; the window
  // shows the new items with its next events.
  tools_->SetOnChange([self] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [self] { if (self) self->RefreshMenu(); }, Qt::QueuedConnection);
  });
}

ExplorerWindow::~ExplorerWindow() {
  // Stops new notifications; refreshes already queued still run, find self null and do nothing.
  model_->SetListener(nullptr);
  tools_->SetOnChange(nullptr);
}

void ExplorerWindow::RefreshMenu() {
  // Everything but the host's own item is dropped, separators included, and then built anew.
  // actions() returns a copy of the list, so removing while looping is allowed; removeAction does
  // not delete the action.
  for (QAction* a : tools_menu_->actions())
    if (a->objectName() != "ToolsOptions") {
      tools_menu_->removeAction(a);
      delete a;
    }
  for (const auto& item : tools_->Items()) {
    if (item.separator) {
      tools_menu_->addSeparator();
      continue;
    }
    QAction* a = tools_menu_->addAction(QString::fromStdString(item.text));
    a->setObjectName(QString("Command%1").arg(item.id));
    // Copied because item refers to a list that is gone by the time the action is triggered.
    const UINT id = item.id;
    connect(a, &QAction::triggered, this, [this, id] {
      if (on_command_) on_command_(id);
    });
  }
}

bool ExplorerWindow::TriggerItem(const std::string& caption) {
  // A refresh after a change is only queued, so an item appended just now might not be in the menu
  // yet.
  RefreshMenu();
  QAction* found = nullptr;
  for (QAction* a : tools_menu_->actions()) {
    if (a->isSeparator()) continue;
    // The loop runs to the end, so the last match wins. An empty caption therefore triggers the
    // last extension command, and never "ToolsOptions", whose name does not start with "Command".
    if (caption.empty() ? a->objectName().startsWith("Command")
                        : QString(a->text()).remove('&') == QString::fromStdString(caption))
      found = a;
  }
  if (!found) return false;
  found->trigger();
  return true;
}

void ExplorerWindow::ShowFolder(const std::vector<FolderRow>& folders, const std::string& current_path,
                                const std::string& name, const ItemView& items) {
  // Set before clear(), which can itself change the current item, and held until the tree is
  // complete.
  showing_folder_ = true;
  folders_->clear();
  // Rows come depth first: a row's parent is the last row one level up.
  std::vector<QTreeWidgetItem*> parents;
  for (const auto& row : folders) {
    // parents holds the path to the previous row. Depths 0, 1, 1, 0 give a root, two children of
    // it and a second root. A negative depth counts as 0, and a jump from 0 to 3 is cut to 1, so
    // parents.back() always exists when it is used.
    const size_t depth = std::min(parents.size(), static_cast<size_t>(std::max(row.depth, 0)));
    parents.resize(depth);
    QStringList text(QString::fromStdString(row.name));
    auto* item = depth == 0 ? new QTreeWidgetItem(folders_, text) : new QTreeWidgetItem(parents.back(), text);
    item->setData(0, Qt::UserRole, QString::fromStdString(row.path));
    if (row.path == current_path) folders_->setCurrentItem(item);
    parents.push_back(item);
  }
  folders_->expandAll();
  showing_folder_ = false;
  items_->clear();
  QStringList headers;
  for (const auto& h : items.headers) headers << QString::fromStdString(h);
  items_->setColumnCount(static_cast<int>(headers.size()));
  items_->setHeaderLabels(headers);
  for (const auto& row : items.rows) {
    QStringList cells;
    for (const auto& cell : row) cells << QString::fromStdString(cell);
    new QTreeWidgetItem(items_, cells);
  }
  // Comes after the rows are filled, because the widths are taken from the contents.
  for (int c = 0; c < items_->columnCount(); ++c) items_->resizeColumnToContents(c);
  setWindowTitle(QString("%1 - cvhost (explorer %2)").arg(QString::fromStdString(name)).arg(number_));
}

void ExplorerWindow::RefreshBars() {
  auto bars = model_->Snapshot();
  for (QToolBar* b : bars_) {
    // removeToolBar only takes the bar out of the layout; the delete also frees the combo boxes
    // and buttons, which are its children.
    removeToolBar(b);
    delete b;
  }
  bars_.clear();
  for (const auto& bar : bars) {
    auto* tb = new QToolBar(QString::fromStdString(bar.name), this);
    tb->setObjectName(QString::fromStdString(bar.name));
    for (const auto& c : bar.controls) {
      if (c.begin_group) tb->addSeparator();
      if (c.type == msoControlComboBox) {
        auto* box = new QComboBox(tb);
        box->setObjectName(QString("Combo%1").arg(c.id));
        for (const auto& s : c.list) box->addItem(QString::fromStdString(s));
        // list_index counts from 1: 1 selects the first entry, and 0 becomes -1, which leaves the
        // box without a selection.
        box->setCurrentIndex(c.list_index - 1);
        box->setEnabled(c.enabled);
        box->setToolTip(QString::fromStdString(c.tooltip));
        if (c.width > 0) box->setFixedWidth(c.width);
        tb->addWidget(box);
      } else {
        auto* button = new QToolButton(tb);
        button->setText(QString::fromStdString(c.tooltip));
        button->setEnabled(c.enabled);
        tb->addWidget(button);
      }
    }
    // Any position other than msoBarTop is shown at the bottom.
    addToolBar(bar.position == msoBarTop ? Qt::TopToolBarArea : Qt::BottomToolBarArea, tb);
    tb->setVisible(bar.visible);
    bars_.push_back(tb);
  }
}

}  // namespace cvhost
