/*
 * Gives the add-in COM objects for the application, its explorer, and the explorer's command bars
 * and controls. The bar and control objects are thin: they hold a shared CommandBarsModel and
 * indexes into it, and each call finds its target anew under the model's lock. Writes go through
 * Edit, which changes the state, unlocks and then runs the listener; reads go through Read or
 * Snapshot. Indexes stay valid because AddBar and AddControl only append. Application guards its
 * own version and active explorer with a separate mutex.
 */
#include "platform/host/object_model.h"

namespace cvplatform::host {
namespace {

// Shared by the classes here, each of which passes its own final type, so delete runs that class's
// destructor without relying on a virtual one in the interface. The count is tested through the
// decrement's own result, so only one thread can see 0.
template <class Self>
ULONG ReleaseSelf(Self* self, std::atomic<ULONG>& refs) {
  ULONG left = --refs;
  if (left == 0) delete self;
  return left;
}

// One class serves buttons and combo boxes alike; the type stored in the model decides which of
// the two it presents. It holds indexes rather than a pointer to its ControlState, because a
// vector that grows may move its elements.
class CommandBarControl final : public IOlCommandBarComboBox {
 public:
  CommandBarControl(std::shared_ptr<CommandBarsModel> m, size_t bar, size_t index)
      : model_(std::move(m)), bar_(bar), index_(index) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    bool combo = model_->Read([&](auto& bars) { return bars[bar_].controls[index_].type == msoControlComboBox; });
    // A button must not pass for a combo box, although this class implements that interface for
    // both; callers can therefore use this query to tell them apart.
    if (riid == IID_OlCommandBarComboBox && !combo) {
      if (ppv) *ppv = nullptr;
      return E_NOINTERFACE;
    }
    return QueryInterfaceFromTable(riid, ppv,
                                   {{IID_OlCommandBarControl, static_cast<IOlCommandBarControl*>(this)},
                                    {IID_IDispatch, static_cast<IDispatch*>(this)},
                                    {IID_OlCommandBarComboBox, static_cast<IOlCommandBarComboBox*>(this)}});
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return ReleaseSelf(this, refs_); }

  HRESULT put_BeginGroup(bool v) override {
    return Set([&](ControlState& c) { c.begin_group = v; });
  }
  HRESULT get_Enabled(bool* v) override {
    if (!v) return E_POINTER;
    *v = model_->Read([&](auto& bars) { return bars[bar_].controls[index_].enabled; });
    return S_OK;
  }
  HRESULT put_Enabled(bool v) override {
    return Set([&](ControlState& c) { c.enabled = v; });
  }
  HRESULT put_Width(int v) override {
    return Set([&](ControlState& c) { c.width = v; });
  }
  HRESULT put_ToolTipText(const std::string& v) override {
    return Set([&](ControlState& c) { c.tooltip = v; });
  }
  HRESULT AddItem(const std::string& text, int index) override {
    return Try([&](ControlState& c) {
      // Positions count from 1, and one past the end is allowed and appends: with two entries, 1
      // to 3 are accepted, and 3 inserts at offset 2.
      if (index < 1 || static_cast<size_t>(index) > c.list.size() + 1) return E_INVALIDARG;
      c.list.insert(c.list.begin() + (index - 1), text);
      return S_OK;
    });
  }
  HRESULT get_List(int index, std::string* text) override {
    if (!text) return E_POINTER;
    return model_->Read([&](auto& bars) {
      const auto& c = bars[bar_].controls[index_];
      // Unlike AddItem, this needs an existing entry: with two entries, 3 is refused and *text
      // stays untouched.
      if (index < 1 || static_cast<size_t>(index) > c.list.size()) return E_INVALIDARG;
      *text = c.list[index - 1];
      return S_OK;
    });
  }
  HRESULT put_List(int index, const std::string& text) override {
    return Try([&](ControlState& c) {
      if (index < 1 || static_cast<size_t>(index) > c.list.size()) return E_INVALIDARG;
      c.list[index - 1] = text;
      return S_OK;
    });
  }
  HRESULT get_ListIndex(int* index) override {
    if (!index) return E_POINTER;
    *index = model_->Read([&](auto& bars) { return bars[bar_].controls[index_].list_index; });
    return S_OK;
  }
  HRESULT put_ListIndex(int index) override {
    return Try([&](ControlState& c) {
      // 0 is valid here and clears the selection, so an empty list accepts 0 alone.
      if (index < 0 || static_cast<size_t>(index) > c.list.size()) return E_INVALIDARG;
      c.list_index = index;
      return S_OK;
    });
  }
  HRESULT put_Style(int v) override {
    return Set([&](ControlState& c) { c.style = v; });
  }

 private:
  // For changes that cannot be refused: wraps f so that Try gets its S_OK.
  template <class F>
  HRESULT Set(F&& f) {
    return Try([&](ControlState& c) {
      f(c);
      return S_OK;
    });
  }
  // Looks the control up inside the lock and hands it to f, whose HRESULT comes back through Edit.
  // f must not call the model again, as its mutex is not recursive. The listener runs even when f
  // refuses the value, so a notification does not prove a change.
  template <class F>
  HRESULT Try(F&& f) {
    return model_->Edit([&](auto& bars) { return f(bars[bar_].controls[index_]); });
  }
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<CommandBarsModel> model_;
  size_t bar_, index_;
};

class CommandBarControls final : public IOlCommandBarControls {
 public:
  CommandBarControls(std::shared_ptr<CommandBarsModel> m, size_t bar) : model_(std::move(m)), bar_(bar) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return QueryInterfaceFromTable(riid, ppv,
                                   {{IID_OlCommandBarControls, static_cast<IOlCommandBarControls*>(this)},
                                    {IID_IDispatch, static_cast<IDispatch*>(this)}});
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return ReleaseSelf(this, refs_); }
  HRESULT Add(int type, int id, int, int before, bool, IOlCommandBarControl** control) override {
    if (!control) return E_POINTER;
    // Checked before the model is touched, so a refused type adds no control and notifies nobody.
    if (type != msoControlButton && type != msoControlComboBox) return E_INVALIDARG;
    // AddControl has released the lock and run the listener by the time it returns, so a window
    // may show the control before the caller holds its object.
    size_t index = model_->AddControl(bar_, type, id, before);
    *control = new CommandBarControl(model_, bar_, index);
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<CommandBarsModel> model_;
  size_t bar_;
};

class CommandBar final : public IOlCommandBar {
 public:
  CommandBar(std::shared_ptr<CommandBarsModel> m, size_t bar) : model_(std::move(m)), bar_(bar) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return QueryInterfaceFromTable(riid, ppv,
                                   {{IID_OlCommandBar, static_cast<IOlCommandBar*>(this)},
                                    {IID_IDispatch, static_cast<IDispatch*>(this)}});
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return ReleaseSelf(this, refs_); }
  HRESULT put_Visible(bool v) override {
    model_->Edit([&](auto& bars) {
      bars[bar_].visible = v;
      // Edit stores what the function returns, so it cannot be void; this 0 is dropped.
      return 0;
    });
    return S_OK;
  }
  HRESULT get_Controls(IOlCommandBarControls** controls) override {
    if (!controls) return E_POINTER;
    *controls = new CommandBarControls(model_, bar_);
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<CommandBarsModel> model_;
  size_t bar_;
};

class CommandBars final : public IOlCommandBars {
 public:
  explicit CommandBars(std::shared_ptr<CommandBarsModel> m) : model_(std::move(m)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return QueryInterfaceFromTable(riid, ppv,
                                   {{IID_OlCommandBars, static_cast<IOlCommandBars*>(this)},
                                    {IID_IDispatch, static_cast<IDispatch*>(this)}});
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return ReleaseSelf(this, refs_); }
  HRESULT Add(const std::string& name, int position, bool, bool temporary, IOlCommandBar** bar) override {
    if (!bar) return E_POINTER;
    *bar = new CommandBar(model_, model_->AddBar(name, position, temporary));
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<CommandBarsModel> model_;
};

}  // namespace

// Edit copies the listener under the lock and calls it afterwards, so an Edit already under way
// may still call the old one after this returns. Whatever the old listener uses must outlive such
// a call.
void CommandBarsModel::SetListener(Listener l) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(l);
}

// Returns a full copy, which later edits do not alter. A listener may call this, since Edit
// unlocks before notifying.
std::vector<BarState> CommandBarsModel::Snapshot() const {
  std::lock_guard lock(mutex_);
  return bars_;
}

size_t CommandBarsModel::AddBar(const std::string& name, int position, bool temporary) {
  return Edit([&](std::vector<BarState>& bars) {
    // A new bar starts hidden and without controls until put_Visible and Add change that.
    bars.push_back(BarState{name, position, false, temporary, {}});
    // Taken under the same lock as the append, so two threads adding bars cannot get the same
    // index: the third bar gets 2.
    return bars.size() - 1;
  });
}

size_t CommandBarsModel::AddControl(size_t bar, int type, int id, int before) {
  return Edit([&](std::vector<BarState>& bars) {
    auto& controls = bars[bar].controls;
    ControlState c;
    c.type = type;
    c.id = id;
    // Controls keep their index for the objects handed out, so "before" is
    // recorded as the order only when it appends.
    (void)before;
    controls.push_back(std::move(c));
    return controls.size() - 1;
  });
}

HRESULT Application::QueryInterface(REFIID riid, void** ppv) {
  return QueryInterfaceFromTable(riid, ppv,
                                 {{IID_OlApplication, static_cast<IOlApplication*>(this)},
                                  {IID_IDispatch, static_cast<IDispatch*>(this)}});
}

ULONG Application::Release() { return ReleaseSelf(this, refs_); }

HRESULT Application::get_Version(std::string* version) {
  if (!version) return E_POINTER;
  std::lock_guard lock(mutex_);
  *version = version_;
  return S_OK;
}

HRESULT Application::ActiveExplorer(IOlExplorer** explorer) {
  if (!explorer) return E_POINTER;
  std::lock_guard lock(mutex_);
  *explorer = nullptr;
  if (!active_) return E_FAIL;
  // Counted while the lock is held, so that SetActiveExplorer on another thread cannot replace
  // active_ between the test and this call.
  active_->AddRef();
  *explorer = active_.get();
  return S_OK;
}

void Application::SetActiveExplorer(IOlExplorer* explorer) {
  std::lock_guard lock(mutex_);
  active_ = ComPtr<IOlExplorer>::Share(explorer);
}

void Application::SetVersion(std::string version) {
  std::lock_guard lock(mutex_);
  version_ = std::move(version);
}

HRESULT Explorer::QueryInterface(REFIID riid, void** ppv) {
  return QueryInterfaceFromTable(riid, ppv,
                                 {{IID_OlExplorer, static_cast<IOlExplorer*>(this)},
                                  {IID_IDispatch, static_cast<IDispatch*>(this)}});
}

ULONG Explorer::Release() { return ReleaseSelf(this, refs_); }

HRESULT Explorer::get_CommandBars(IOlCommandBars** bars) {
  if (!bars) return E_POINTER;
  *bars = new CommandBars(model_);
  return S_OK;
}

}  // namespace cvplatform::host
