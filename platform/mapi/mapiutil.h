// Helper functions over the store interfaces and RAII holders for MAPI
// buffers, row sets and address lists.
#pragma once

#include <utility>

#include "platform/mapi/mapix.h"

// Fetches every row (at most crowsMax when it is > 0) of the table after
// optionally setting columns, restriction and sort order.
HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags, LPSRestriction lpRestriction,
                       LPSSortOrderSet lpSortOrderSet, LONG crowsMax, LPSRowSet* lppRows);
// One property; MAPI_E_NOT_FOUND when absent (the value is then not handed back).
HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp);
HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp);
// The value with the tag in the array (PT_UNSPECIFIED matches any type);
// nullptr when absent.
LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag);
void FreeProws(LPSRowSet lpRows);
void FreePadrlist(LPADRLIST lpAdrList);

// Deep copy of property values into one new MAPI buffer (allocated with the
// given function, normally MAPIAllocateBuffer).
using LPALLOCATEBUFFER = SCODE (*)(ULONG cbSize, LPVOID* lppBuffer);
SCODE ScDupPropset(int cValues, LPSPropValue lpPropArray, LPALLOCATEBUFFER lpAllocateBuffer,
                   LPSPropValue* lppPropArray);

// ---------------------------------------------------------------------------
// RAII holders.

// Owns one MAPI buffer (and whatever MAPIAllocateMore tied to it).
//   MapiBuffer<SPropValue> props;  obj->GetProps(tags, 0, &n, props.put());
template <class T>
class MapiBuffer {
 public:
  MapiBuffer() = default;
  explicit MapiBuffer(T* p) : p_(p) {}
  MapiBuffer(const MapiBuffer&) = delete;
  MapiBuffer& operator=(const MapiBuffer&) = delete;
  MapiBuffer(MapiBuffer&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  MapiBuffer& operator=(MapiBuffer&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  ~MapiBuffer() { reset(); }

  void reset(T* p = nullptr) {
    if (p_) MAPIFreeBuffer(p_);
    p_ = p;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  T& operator[](size_t i) const { return p_[i]; }
  explicit operator bool() const { return p_ != nullptr; }
  // Out-parameter: frees the current buffer first.
  T** put() {
    reset();
    return &p_;
  }
  T* release() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// Owns a row set (FreeProws).
class RowSetPtr {
 public:
  RowSetPtr() = default;
  explicit RowSetPtr(LPSRowSet p) : p_(p) {}
  RowSetPtr(const RowSetPtr&) = delete;
  RowSetPtr& operator=(const RowSetPtr&) = delete;
  RowSetPtr(RowSetPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  RowSetPtr& operator=(RowSetPtr&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  ~RowSetPtr() { reset(); }

  void reset(LPSRowSet p = nullptr) {
    if (p_) FreeProws(p_);
    p_ = p;
  }
  LPSRowSet get() const { return p_; }
  LPSRowSet operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  LPSRowSet* put() {
    reset();
    return &p_;
  }
  ULONG size() const { return p_ ? p_->cRows : 0; }
  const SRow& operator[](size_t i) const { return p_->aRow[i]; }
  LPSRowSet release() { return std::exchange(p_, nullptr); }

 private:
  LPSRowSet p_ = nullptr;
};

// Owns an address list (FreePadrlist).
class AdrListPtr {
 public:
  AdrListPtr() = default;
  explicit AdrListPtr(LPADRLIST p) : p_(p) {}
  AdrListPtr(const AdrListPtr&) = delete;
  AdrListPtr& operator=(const AdrListPtr&) = delete;
  AdrListPtr(AdrListPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~AdrListPtr() { reset(); }

  void reset(LPADRLIST p = nullptr) {
    if (p_) FreePadrlist(p_);
    p_ = p;
  }
  LPADRLIST get() const { return p_; }
  LPADRLIST operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  LPADRLIST* put() {
    reset();
    return &p_;
  }
  LPADRLIST release() { return std::exchange(p_, nullptr); }

 private:
  LPADRLIST p_ = nullptr;
};
