/*
 * Reads one property from the store and hands the caller a separate copy, changing the outputs
 * only on success.
 */
#include "core/mapi/ifind.h"

#include <cstring>
#include <stdexcept>

HRESULT get_ipm_subtree_entryid(IMsgStore* store, ULONG& cb, MapiBuffer<ENTRYID>& entry_id) {
  if (!store) return E_FAIL;
  SizedSPropTagArray(1, tags) = {1, {PR_IPM_SUBTREE_ENTRYID}};
  ULONG count = 0;
  MapiBuffer<SPropValue> value;
  HRESULT hr = store->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, value.put());
  // GetProps reports a missing property as a warning with the reason in a PT_ERROR value; any
  // reason but MAPI_E_NOT_FOUND becomes E_FAIL.
  if (hr == MAPI_W_ERRORS_RETURNED) {
    if (value && count == 1 && PROP_TYPE(value->ulPropTag) == PT_ERROR && value->Value.err == MAPI_E_NOT_FOUND)
      return MAPI_E_NOT_FOUND;
    return E_FAIL;
  }
  if (FAILED(hr) || hr != S_OK) return E_FAIL;
  if (count == 0) throw std::logic_error("ZERO cValues variable");
  if (!value) throw std::logic_error("NULL lpPropValue variable");
  if (value->ulPropTag != PR_IPM_SUBTREE_ENTRYID) return E_FAIL;

  const SBinary& bin = value->Value.bin;
  // The copy outlives `value`, which frees the store's buffer on return. An empty id still
  // allocates one byte, with cb 0.
  MapiBuffer<ENTRYID> copy;
  if (MAPIAllocateBuffer(bin.cb ? bin.cb : 1, reinterpret_cast<LPVOID*>(copy.put())) != S_OK) return E_OUTOFMEMORY;
  if (bin.cb) std::memcpy(copy.get(), bin.lpb, bin.cb);
  cb = bin.cb;
  entry_id = std::move(copy);
  return S_OK;
}
