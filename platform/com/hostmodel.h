// The mail client's object model as typed interfaces: the application (its
// version and active explorer window), the explorer's command bars, and the
// controls on a command bar, among them the combo box that carries the
// add-in's status. Every method may be called from any thread: the host keeps
// the state behind these objects under its own lock and brings changes to its
// windows through queued calls, so no caller ever waits for the host's
// user-interface thread.
#pragma once

#include <string>

#include "platform/com/com.h"

// The marker interface of objects reachable through automation.
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
struct IDispatch : IUnknown {};

struct IOlExplorer;
struct IOlCommandBars;
struct IOlCommandBar;
struct IOlCommandBarControls;
struct IOlCommandBarControl;

// The application object.
inline constexpr IID IID_OlApplication = {0x00063001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
struct IOlApplication : IDispatch {
  // The full version text, for instance "11.0.5608".
  virtual HRESULT get_Version(std::string* version) = 0;
  // The explorer window that has the focus; fails when there is none.
  virtual HRESULT ActiveExplorer(IOlExplorer** explorer) = 0;
};

inline constexpr IID IID_OlExplorer = {0x00063003, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
struct IOlExplorer : IDispatch {
  virtual HRESULT get_CommandBars(IOlCommandBars** bars) = 0;
};

// Command bar positions.
constexpr int msoBarTop = 1;
// Control types.
constexpr int msoControlButton = 1;
constexpr int msoControlComboBox = 4;
// Combo box styles.
constexpr int msoComboNormal = 0;
constexpr int msoComboLabel = 1;

inline constexpr IID IID_OlCommandBars = {0x55F88893, 0x7708, 0x11D1, {0xAC, 0xEB, 0x00, 0x60, 0x08, 0x61, 0xAE, 0x13}};
struct IOlCommandBars : IDispatch {
  virtual HRESULT Add(const std::string& name, int position, bool menuBar, bool temporary,
                      IOlCommandBar** bar) = 0;
};

inline constexpr IID IID_OlCommandBar = {0x55F88895, 0x7708, 0x11D1, {0xAC, 0xEB, 0x00, 0x60, 0x08, 0x61, 0xAE, 0x13}};
struct IOlCommandBar : IDispatch {
  virtual HRESULT put_Visible(bool visible) = 0;
  virtual HRESULT get_Controls(IOlCommandBarControls** controls) = 0;
};

inline constexpr IID IID_OlCommandBarControls = {0x55F88894, 0x7708, 0x11D1, {0xAC, 0xEB, 0x00, 0x60, 0x08, 0x61, 0xAE, 0x13}};
struct IOlCommandBarControls : IDispatch {
  // Adds a control of the given type; before counts from 1.
  virtual HRESULT Add(int type, int id, int parameter, int before, bool temporary,
                      IOlCommandBarControl** control) = 0;
};

inline constexpr IID IID_OlCommandBarControl = {0x000C0308, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
struct IOlCommandBarControl : IDispatch {
  virtual HRESULT put_BeginGroup(bool begin) = 0;
  virtual HRESULT get_Enabled(bool* enabled) = 0;
  virtual HRESULT put_Enabled(bool enabled) = 0;
  virtual HRESULT put_Width(int width) = 0;
  virtual HRESULT put_ToolTipText(const std::string& text) = 0;
};

// The combo box control; list positions count from 1.
inline constexpr IID IID_OlCommandBarComboBox = {0x000C030C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
struct IOlCommandBarComboBox : IOlCommandBarControl {
  virtual HRESULT AddItem(const std::string& text, int index) = 0;
  virtual HRESULT get_List(int index, std::string* text) = 0;
  virtual HRESULT put_List(int index, const std::string& text) = 0;
  virtual HRESULT get_ListIndex(int* index) = 0;
  virtual HRESULT put_ListIndex(int index) = 0;
  virtual HRESULT put_Style(int style) = 0;
};
