// Tables: columns, restriction, sort order and a cursor over loaded rows.
#include <algorithm>
#include <set>

#include "platform/mapi/detail/objects.h"
#include "platform/mapi/mapiutil.h"

namespace cvplatform::mapi::detail {

// Loads nothing yet: the first call that needs rows runs the loader, so columns, restriction and
// sort order can be set beforehand at no cost.
TableImpl::TableImpl(Loader loader, std::vector<ULONG> default_columns)
    : loader_(std::move(loader)), columns_(std::move(default_columns)) {}

HRESULT TableImpl::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IMAPITable) return E_NOINTERFACE;
  *ppv = static_cast<IMAPITable*>(this);
  AddRef();
  return S_OK;
}

HRESULT TableImpl::GetLastError(HRESULT hr, ULONG flags, LPMAPIERROR* out) {
  // Gives a text only if `hr` is the last error this table recorded.
  return MakeLastError(hr, hr == last_hr_ ? "table" : "", flags, out);
}

HRESULT TableImpl::SetColumns(LPSPropTagArray tags, ULONG) {
  if (!tags) return last_hr_ = MAPI_E_INVALID_PARAMETER;
  std::vector<ULONG> cols = TagsOf(tags);
  if (loaded_) {
    // Reload when a column needs a property the loaded rows lack.
    std::set<ULONG> have(columns_.begin(), columns_.end());
    for (ULONG t : cols)
      if (!have.count(t)) loaded_ = false;
  }
  // The cursor, restriction and sort order stay as they are. Dropping or reordering columns keeps
  // the loaded rows, as MakeRow picks the values by column.
  columns_ = std::move(cols);
  return S_OK;
}

HRESULT TableImpl::QueryColumns(ULONG, LPSPropTagArray* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  return NewTagArray(columns_, out);
}

void TableImpl::Load() {
  if (loaded_) return;
  // The loader must also deliver what the restriction and the sort order look at, or a filter on a
  // property that is not a column would find it missing in each row.
  std::set<ULONG> tags(columns_.begin(), columns_.end());
  RestrictionTags(restriction_.get(), &tags);
  for (const auto& s : sort_) tags.insert(s.ulPropTag);
  std::vector<PropMap> rows = loader_(std::vector<ULONG>(tags.begin(), tags.end()));
  if (const SRestriction* r = restriction_.get()) {
    std::erase_if(rows, [r](const PropMap& row) { return !Matches(r, row); });
  }
  if (!sort_.empty()) {
    // The stable sort leaves rows with equal keys in the loader's order. With no sort order set,
    // that order is kept for the whole table.
    std::stable_sort(rows.begin(), rows.end(), [this](const PropMap& a, const PropMap& b) {
      for (const auto& s : sort_) {
        const Value* va = Find(a, s.ulPropTag);
        const Value* vb = Find(b, s.ulPropTag);
        int c = (va && vb) ? Compare(*va, *vb) : (va ? 1 : (vb ? -1 : 0));  // absent sorts first
        // The reversal covers absent values too, so in a descending sort they come last.
        if (s.ulOrder == TABLE_SORT_DESCEND) c = -c;
        if (c) return c < 0;
      }
      return false;
    });
  }
  rows_ = std::move(rows);
  loaded_ = true;
  // A reload can bring fewer rows: a cursor at 7 over 5 rows moves to 5, the end. QueryRows relies
  // on pos_ never exceeding the row count.
  pos_ = std::min(pos_, rows_.size());
}

HRESULT TableImpl::GetRowCount(ULONG, ULONG* count) {
  if (!count) return MAPI_E_INVALID_PARAMETER;
  Load();
  *count = static_cast<ULONG>(rows_.size());
  return S_OK;
}

HRESULT TableImpl::SeekRow(BOOKMARK origin, LONG count, LONG* sought) {
  // Reading again from the start shows the container as it is now.
  if (origin == BOOKMARK_BEGINNING) loaded_ = false;
  Load();
  int64_t base;
  switch (origin) {
    case BOOKMARK_BEGINNING: base = 0; break;
    case BOOKMARK_CURRENT: base = static_cast<int64_t>(pos_); break;
    case BOOKMARK_END: base = static_cast<int64_t>(rows_.size()); break;
    default: return last_hr_ = MAPI_E_INVALID_BOOKMARK;
  }
  // The sum is made in 64 bits, so a large count cannot overflow, and is then cut to the table.
  // From row 8 of 10, a count of 5 goes to 10 and reports 2; a count of -20 goes to 0 and reports
  // -8.
  int64_t target = std::clamp<int64_t>(base + count, 0, static_cast<int64_t>(rows_.size()));
  if (sought) *sought = static_cast<LONG>(target - base);
  pos_ = static_cast<size_t>(target);
  return S_OK;
}

HRESULT TableImpl::Restrict(LPSRestriction res, ULONG) {
  if (res) {
    // The restriction is checked and copied before the old one is replaced, so a failed call
    // leaves the table as it was. A null restriction removes the filter.
    if (HRESULT hr = CheckRestriction(res); FAILED(hr)) return last_hr_ = hr;
    OwnedRestriction copy(res);
    if (!copy.get()) return last_hr_ = MAPI_E_NOT_ENOUGH_MEMORY;
    restriction_ = std::move(copy);
  } else {
    restriction_ = OwnedRestriction();
  }
  loaded_ = false;
  pos_ = 0;
  return S_OK;
}

HRESULT TableImpl::SortTable(LPSSortOrderSet sort, ULONG) {
  if (!sort) return last_hr_ = MAPI_E_INVALID_PARAMETER;
  // Categories would ask for grouped rows, which this table does not build.
  if (sort->cCategories) return last_hr_ = MAPI_E_TOO_COMPLEX;
  sort_.assign(sort->aSort, sort->aSort + sort->cSorts);
  for (const auto& s : sort_)
    if (s.ulOrder != TABLE_SORT_ASCEND && s.ulOrder != TABLE_SORT_DESCEND) return last_hr_ = MAPI_E_TOO_COMPLEX;
  loaded_ = false;
  pos_ = 0;
  return S_OK;
}

HRESULT MakeRow(const PropMap& row, const std::vector<ULONG>& columns, SRow* out) {
  out->ulAdrEntryPad = 0;
  // Each column gets an entry, also when the row lacks the property, so callers can address values
  // by column position.
  out->cValues = static_cast<ULONG>(columns.size());
  out->lpProps = nullptr;
  LPSPropValue props = nullptr;
  if (MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * std::max<size_t>(1, columns.size())),
                         reinterpret_cast<void**>(&props)) != S_OK)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  for (size_t i = 0; i < columns.size(); ++i) {
    const Value* v = Find(row, columns[i]);
    if (!v) {
      // A missing property is reported in its own slot as an error value and does not fail the
      // row.
      ErrorProp(columns[i], MAPI_E_NOT_FOUND, &props[i]);
    } else if (ToSProp(PROP_ID(columns[i]), *v, &props[i], props) != S_OK) {
      MAPIFreeBuffer(props);
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
  }
  out->lpProps = props;
  return S_OK;
}

HRESULT TableImpl::QueryRows(LONG count, ULONG flags, LPSRowSet* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  Load();
  size_t first, n;
  if (count >= 0) {
    first = pos_;
    // Asking for more rows than are left returns the rest; at the end of the table the result is
    // an empty set with S_OK.
    n = std::min<size_t>(static_cast<size_t>(count), rows_.size() - pos_);
  } else {
    // A negative count reads the rows before the cursor, still in table order: from position 5, -3
    // returns rows 2, 3 and 4 and leaves the cursor at 2. Widening before the negation keeps the
    // smallest LONG from overflowing.
    n = std::min<size_t>(static_cast<size_t>(-static_cast<int64_t>(count)), pos_);
    first = pos_ - n;
  }
  LPSRowSet set = nullptr;
  if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(std::max<size_t>(1, n))), reinterpret_cast<void**>(&set)) !=
      S_OK)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  // cRows grows as rows are completed, so on failure FreeProws frees just the finished ones and
  // never reads an unset entry.
  set->cRows = 0;
  for (size_t i = 0; i < n; ++i) {
    if (MakeRow(rows_[first + i], columns_, &set->aRow[i]) != S_OK) {
      FreeProws(set);
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    set->cRows = static_cast<ULONG>(i + 1);
  }
  if (!(flags & TBL_NOADVANCE)) pos_ = count >= 0 ? first + n : first;
  *out = set;
  return S_OK;
}

}  // namespace cvplatform::mapi::detail
