// The host's object model as the add-in sees it: the application with its
// version and active explorer, the explorer's command bars and their
// controls. State lives here under a lock; windows show it and are told of
// changes through a callback that must not block (the window queues it).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/hostmodel.h"

namespace cvplatform::host {

// What the window side needs to know of a control.
struct ControlState {
  int type = 0;
  int id = 0;
  bool begin_group = false;
  bool enabled = true;
  int width = 0;
  int style = 0;
  std::string tooltip;
  std::vector<std::string> list;  // combo entries, position 1 first
  int list_index = 0;             // 0 = nothing selected
};

struct BarState {
  std::string name;
  int position = 0;
  bool visible = false;
  bool temporary = false;
  std::vector<ControlState> controls;
};

// All command bars of one explorer, shared by the COM objects handed out.
class CommandBarsModel {
 public:
  using Listener = std::function<void()>;
  void SetListener(Listener l);
  std::vector<BarState> Snapshot() const;

  // Used by the COM objects; each notifies the listener.
  size_t AddBar(const std::string& name, int position, bool temporary);
  size_t AddControl(size_t bar, int type, int id, int before);
  template <class F>
  auto Edit(F&& f) {
    std::unique_lock lock(mutex_);
    auto result = f(bars_);
    Listener l = listener_;
    lock.unlock();
    if (l) l();
    return result;
  }
  template <class F>
  auto Read(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(bars_);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<BarState> bars_;
  Listener listener_;
};

class Explorer;

// The application object: version text and the explorer with the focus.
class Application final : public IOlApplication {
 public:
  explicit Application(std::string version) : version_(std::move(version)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  HRESULT get_Version(std::string* version) override;
  HRESULT ActiveExplorer(IOlExplorer** explorer) override;

  void SetActiveExplorer(IOlExplorer* explorer);
  void SetVersion(std::string version);

 private:
  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  std::string version_;
  ComPtr<IOlExplorer> active_;
};

// An explorer window's automation side: its command bars.
class Explorer final : public IOlExplorer {
 public:
  explicit Explorer(std::shared_ptr<CommandBarsModel> model) : model_(std::move(model)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  HRESULT get_CommandBars(IOlCommandBars** bars) override;
  const std::shared_ptr<CommandBarsModel>& model() const { return model_; }

 private:
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<CommandBarsModel> model_;
};

}  // namespace cvplatform::host
