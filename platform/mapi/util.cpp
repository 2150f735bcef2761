// Free helper functions over the store interfaces.
#include <cstring>
#include <unordered_map>

#include "platform/mapi/mapiutil.h"

// The static table is filled on the first call by expanding CV_MAPI_PROP_TAGS; when two entries
// share a value, emplace keeps the first name. The key is the whole tag with its type bits, so a
// known property asked for with another type gives nullptr. The result is a string literal and
// must not be freed.
const char* PropTagName(ULONG tag) {
  static const std::unordered_map<ULONG, const char*> names = [] {
    std::unordered_map<ULONG, const char*> m;
#define CV_MAPI_NAME_TAG(name, value) m.emplace(value, #name);
    CV_MAPI_PROP_TAGS(CV_MAPI_NAME_TAG)
#undef CV_MAPI_NAME_TAG
    return m;
  }();
  auto it = names.find(tag);
  return it == names.end() ? nullptr : it->second;
}

// The reverse lookup is case-sensitive, and 0 stands for an unknown name. The views used as keys
// point at string literals made by the macro, so they stay valid for the life of the map.
ULONG PropTagByName(std::string_view name) {
  static const std::unordered_map<std::string_view, ULONG> tags = [] {
    std::unordered_map<std::string_view, ULONG> m;
#define CV_MAPI_TAG_BY_NAME(name, value) m.emplace(#name, value);
    CV_MAPI_PROP_TAGS(CV_MAPI_TAG_BY_NAME)
#undef CV_MAPI_TAG_BY_NAME
    return m;
  }();
  auto it = tags.find(name);
  return it == tags.end() ? 0 : it->second;
}

// Null columns, restriction or sort order leave the table's current setting in place. The caller
// releases the rows with FreeProws.
HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags, LPSRestriction lpRestriction,
                       LPSSortOrderSet lpSortOrderSet, LONG crowsMax, LPSRowSet* lppRows) {
  if (!lpTable || !lppRows) return MAPI_E_INVALID_PARAMETER;
  *lppRows = nullptr;
  HRESULT hr = S_OK;
  // TBL_BATCH lets the table put the work off, so an error in these settings may only show in a
  // later call.
  if (lpPropTags && FAILED(hr = lpTable->SetColumns(lpPropTags, TBL_BATCH))) return hr;
  if (lpRestriction && FAILED(hr = lpTable->Restrict(lpRestriction, TBL_BATCH))) return hr;
  if (lpSortOrderSet && FAILED(hr = lpTable->SortTable(lpSortOrderSet, TBL_BATCH))) return hr;
  // Rewinding comes after the restriction and sort, so that reading starts at the first row of the
  // resulting view.
  if (FAILED(hr = lpTable->SeekRow(BOOKMARK_BEGINNING, 0, nullptr))) return hr;
  ULONG count = 0;
  if (FAILED(hr = lpTable->GetRowCount(0, &count))) return hr;
  // Zero or a negative crowsMax means no limit. With crowsMax 100, a count of 100 passes and 101
  // fails here, before any row is fetched.
  if (crowsMax > 0 && count > static_cast<ULONG>(crowsMax)) return MAPI_E_TABLE_TOO_BIG;
  // An empty table is still asked for one row, so the request is never for zero rows.
  return lpTable->QueryRows(static_cast<LONG>(count ? count : 1), 0, lppRows);
}

// On success the caller owns the block that GetProps allocated and frees it with MAPIFreeBuffer.
HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp) {
  if (!lpMapiProp || !lppProp) return MAPI_E_INVALID_PARAMETER;
  *lppProp = nullptr;
  SizedSPropTagArray(1, tags) = {1, {ulPropTag}};
  ULONG count = 0;
  LPSPropValue values = nullptr;
  HRESULT hr = lpMapiProp->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
  if (FAILED(hr)) return hr;
  // GetProps can succeed with a warning and put a PT_ERROR entry in place of the value. That
  // entry's own code becomes the result here, and other unusable answers become MAPI_E_NOT_FOUND.
  if (hr == MAPI_W_ERRORS_RETURNED || count != 1 || !values || PROP_TYPE(values[0].ulPropTag) == PT_ERROR) {
    HRESULT err = (values && count == 1 && PROP_TYPE(values[0].ulPropTag) == PT_ERROR) ? values[0].Value.err
                                                                                        : MAPI_E_NOT_FOUND;
    // The error code lives inside this block, so it is copied out before the block is freed.
    MAPIFreeBuffer(values);
    return err;
  }
  *lppProp = values;
  return S_OK;
}

HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp) {
  if (!lpMapiProp || !lpProp) return MAPI_E_INVALID_PARAMETER;
  LPSPropProblemArray problems = nullptr;
  HRESULT hr = lpMapiProp->SetProps(1, lpProp, &problems);
  // SetProps can succeed as a call and still reject the property; the problem array then carries
  // the real outcome.
  if (SUCCEEDED(hr) && problems && problems->cProblem > 0) hr = problems->aProblem[0].scode;
  MAPIFreeBuffer(problems);
  return hr;
}

// Returns the first match as a pointer into the caller's array, not a copy. A tag of type
// PT_UNSPECIFIED matches on the id alone: 0x00370000 finds 0x0037001F, while 0x0037001E does not.
LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag) {
  if (!lpPropArray) return nullptr;
  for (ULONG i = 0; i < cValues; ++i) {
    ULONG t = lpPropArray[i].ulPropTag;
    if (t == ulPropTag || (PROP_TYPE(ulPropTag) == PT_UNSPECIFIED && PROP_ID(t) == PROP_ID(ulPropTag)))
      return &lpPropArray[i];
  }
  return nullptr;
}

void FreeProws(LPSRowSet lpRows) {
  if (!lpRows) return;
  // Each row's properties are a block of their own, reached only through the set, so they go
  // before the set itself.
  for (ULONG i = 0; i < lpRows->cRows; ++i) MAPIFreeBuffer(lpRows->aRow[i].lpProps);
  MAPIFreeBuffer(lpRows);
}

void FreePadrlist(LPADRLIST lpAdrList) {
  if (!lpAdrList) return;
  for (ULONG i = 0; i < lpAdrList->cEntries; ++i) MAPIFreeBuffer(lpAdrList->aEntries[i].rgPropVals);
  MAPIFreeBuffer(lpAdrList);
}

namespace {

// Copies the value's out-of-line data into blocks tied to parent.
SCODE DupValue(const SPropValue& in, SPropValue& out, void* parent) {
  // The plain copy brings over the tag, inline values and counts; the cases below then replace the
  // pointers that still refer to the source.
  out = in;
  auto more = [&](size_t n, void** p) { return MAPIAllocateMore(static_cast<ULONG>(n), parent, p); };
  auto dup_bytes = [&](const void* src, size_t n, void** dst) -> SCODE {
    SCODE sc = more(n, dst);
    // An empty value may have a null source pointer, so nothing is copied for it.
    if (sc == S_OK && n) std::memcpy(*dst, src, n);
    return sc;
  };
  auto dup_str = [&](const char* s, LPSTR* dst) -> SCODE {
    if (!s) return *dst = nullptr, S_OK;
    return dup_bytes(s, std::strlen(s) + 1, reinterpret_cast<void**>(dst));
  };
  switch (PROP_TYPE(in.ulPropTag)) {
    case PT_STRING8:
      return dup_str(in.Value.lpszA, &out.Value.lpszA);
    case PT_UNICODE: {
      if (!in.Value.lpszW) return S_OK;
      // The terminator is counted too: "abc" gives 4 units, which become bytes in the next line.
      size_t n = std::wcslen(in.Value.lpszW) + 1;
      return dup_bytes(in.Value.lpszW, n * sizeof(wchar_t), reinterpret_cast<void**>(&out.Value.lpszW));
    }
    case PT_BINARY:
      return dup_bytes(in.Value.bin.lpb, in.Value.bin.cb, reinterpret_cast<void**>(&out.Value.bin.lpb));
    case PT_CLSID:
      return in.Value.lpguid ? dup_bytes(in.Value.lpguid, sizeof(GUID), reinterpret_cast<void**>(&out.Value.lpguid))
                             : S_OK;
    case PT_MV_LONG:
      return dup_bytes(in.Value.MVl.lpl, in.Value.MVl.cValues * sizeof(LONG),
                       reinterpret_cast<void**>(&out.Value.MVl.lpl));
    case PT_MV_DOUBLE:
      return dup_bytes(in.Value.MVdbl.lpdbl, in.Value.MVdbl.cValues * sizeof(double),
                       reinterpret_cast<void**>(&out.Value.MVdbl.lpdbl));
    case PT_MV_I8:
      return dup_bytes(in.Value.MVli.lpli, in.Value.MVli.cValues * sizeof(LONGLONG),
                       reinterpret_cast<void**>(&out.Value.MVli.lpli));
    case PT_MV_SYSTIME:
      return dup_bytes(in.Value.MVft.lpft, in.Value.MVft.cValues * sizeof(FILETIME),
                       reinterpret_cast<void**>(&out.Value.MVft.lpft));
    case PT_MV_CLSID:
      return dup_bytes(in.Value.MVguid.lpguid, in.Value.MVguid.cValues * sizeof(GUID),
                       reinterpret_cast<void**>(&out.Value.MVguid.lpguid));
    case PT_MV_STRING8: {
      ULONG n = in.Value.MVszA.cValues;
      // The pointer array comes first, then a block for each string; the loop stops at the first
      // failed allocation.
      SCODE sc = more(n * sizeof(LPSTR), reinterpret_cast<void**>(&out.Value.MVszA.lppszA));
      for (ULONG i = 0; sc == S_OK && i < n; ++i) sc = dup_str(in.Value.MVszA.lppszA[i], &out.Value.MVszA.lppszA[i]);
      return sc;
    }
    case PT_MV_BINARY: {
      ULONG n = in.Value.MVbin.cValues;
      SCODE sc = more(n * sizeof(SBinary), reinterpret_cast<void**>(&out.Value.MVbin.lpbin));
      for (ULONG i = 0; sc == S_OK && i < n; ++i) {
        // The new array starts uninitialised, so each size must be set here, unlike the single
        // PT_BINARY, whose size came with the plain copy.
        out.Value.MVbin.lpbin[i].cb = in.Value.MVbin.lpbin[i].cb;
        sc = dup_bytes(in.Value.MVbin.lpbin[i].lpb, in.Value.MVbin.lpbin[i].cb,
                       reinterpret_cast<void**>(&out.Value.MVbin.lpbin[i].lpb));
      }
      return sc;
    }
    default:
      return S_OK;
  }
}

}  // namespace

// The whole copy hangs off one block, so a single MAPIFreeBuffer releases it. A custom allocator
// must therefore return blocks that MAPIAllocateMore and MAPIFreeBuffer accept.
SCODE ScDupPropset(int cValues, LPSPropValue lpPropArray, LPALLOCATEBUFFER lpAllocateBuffer,
                   LPSPropValue* lppPropArray) {
  if (!lppPropArray || cValues < 0 || (cValues > 0 && !lpPropArray)) return MAPI_E_INVALID_PARAMETER;
  if (!lpAllocateBuffer) lpAllocateBuffer = MAPIAllocateBuffer;
  *lppPropArray = nullptr;
  LPSPropValue out = nullptr;
  // With no values there is still room for one, so success gives the caller a block to free.
  SCODE sc = lpAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * (cValues ? cValues : 1)),
                              reinterpret_cast<void**>(&out));
  if (sc != S_OK) return sc;
  for (int i = 0; i < cValues && sc == S_OK; ++i) sc = DupValue(lpPropArray[i], out[i], out);
  if (sc != S_OK) {
    // This also releases the blocks already tied to out by the values copied so far.
    MAPIFreeBuffer(out);
    return sc;
  }
  *lppPropArray = out;
  return S_OK;
}
