// open_default_store over a scripted store table: which rows it opens, with
// which flags, and what it hands back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/mapi/Unit_Mapi.h"
#include "support/store_fixture.h"

namespace {

// One scripted row. The entry id is held as raw bytes in a string, and the fakes use its size, not
// a terminator, to find its end.
struct StoreRow {
  std::string entry_id;
  bool is_default;
};

// A store table with the columns PR_ENTRYID and PR_DEFAULT_STORE.
class FakeStoreTable final : public IMAPITable, public RefCounted {
 public:
  explicit FakeStoreTable(std::vector<StoreRow> rows) : rows_(std::move(rows)) {}
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR*) override { return MAPI_E_NO_SUPPORT; }
  // Accepts any column set and ignores it; QueryRows below supplies the same two columns in a
  // fixed order regardless.
  HRESULT SetColumns(LPSPropTagArray, ULONG) override { return S_OK; }
  HRESULT QueryColumns(ULONG, LPSPropTagArray*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT GetRowCount(ULONG, ULONG* count) override {
    *count = static_cast<ULONG>(rows_.size());
    return S_OK;
  }
  HRESULT SeekRow(BOOKMARK, LONG, LONG*) override { return S_OK; }
  HRESULT Restrict(LPSRestriction, ULONG) override { return MAPI_E_NO_SUPPORT; }
  HRESULT SortTable(LPSSortOrderSet, ULONG) override { return MAPI_E_NO_SUPPORT; }
  // Hands out the whole table on each call, whatever row count is asked for, and keeps no cursor.
  // The caller owns the returned set.
  HRESULT QueryRows(LONG, ULONG, LPSRowSet* out) override {
    LPSRowSet set = nullptr;
    // The row set and each row's property array are separate allocations, the layout FreeProws
    // expects: it frees each array and then the set. With no rows the set is still allocated, with
    // cRows 0.
    MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(rows_.size())), reinterpret_cast<LPVOID*>(&set));
    set->cRows = static_cast<ULONG>(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) {
      LPSPropValue props = nullptr;
      MAPIAllocateBuffer(2 * sizeof(SPropValue), reinterpret_cast<LPVOID*>(&props));
      LPBYTE bytes = nullptr;
      // Chained to props, so freeing the property array also frees the entry id bytes. A separate
      // MAPIAllocateBuffer block here would leak.
      MAPIAllocateMore(static_cast<ULONG>(rows_[i].entry_id.size()), props, reinterpret_cast<LPVOID*>(&bytes));
      std::memcpy(bytes, rows_[i].entry_id.data(), rows_[i].entry_id.size());
      props[0] = SPropValue{PR_ENTRYID, 0, {}};
      props[0].Value.bin = SBinary{static_cast<ULONG>(rows_[i].entry_id.size()), bytes};
      props[1] = SPropValue{PR_DEFAULT_STORE, 0, {}};
      props[1].Value.b = rows_[i].is_default;
      set->aRow[i] = SRow{0, 2, props};
    }
    *out = set;
    return S_OK;
  }

 private:
  std::vector<StoreRow> rows_;
};

// A session whose store table is scripted; only the entry id "open" opens,
// as the real store of the fixture.
class FakeSession final : public IMAPISession, public RefCounted {
 public:
  FakeSession(std::vector<StoreRow> rows, IMsgStore* real) : rows_(std::move(rows)), real_(real) {}
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT GetMsgStoresTable(ULONG, LPMAPITABLE* table) override {
    *table = new FakeStoreTable(rows_);
    return S_OK;
  }
  // Records the entry id and flags before deciding the result, so failed attempts show up in the
  // lists too. The store pointer is null on failure.
  HRESULT OpenMsgStore(ULONG_PTR, ULONG cb, LPENTRYID eid, LPCIID, ULONG flags, LPMDB* store) override {
    opened.emplace_back(reinterpret_cast<const char*>(eid), cb);
    this->flags.push_back(flags);
    *store = nullptr;
    if (opened.back() != "open") return MAPI_E_NOT_FOUND;
    // The caller receives its own reference and releases it, which leaves the fixture's reference
    // intact.
    real_->AddRef();
    *store = real_;
    return S_OK;
  }
  HRESULT OpenAddressBook(ULONG_PTR, LPCIID, ULONG, LPADRBOOK*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT OpenProfileSection(LPMAPIUID, LPCIID, ULONG, LPPROFSECT*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT Logoff(ULONG_PTR, ULONG, ULONG) override { return S_OK; }

  // Filled in step by OpenMsgStore: element i of both lists describes the same attempt, in call
  // order.
  std::vector<std::string> opened;
  std::vector<ULONG> flags;

 private:
  std::vector<StoreRow> rows_;
  // Borrowed without AddRef, so the store must outlive the session; the tests pass the fixture's
  // store.
  IMsgStore* real_;
};

class DefaultStore : public cvtest::StoreFixture {};

// The default row "broken" fails with MAPI_E_NOT_FOUND and the search goes on until an "open" row
// succeeds: two attempts, both with the same flags. The two later rows share one id, so the
// recorded list does not tell them apart; the next test shows that a non-default row is not tried.
TEST_F(DefaultStore, FirstDefaultRowThatOpens) {
  ComPtr<FakeSession> session(new FakeSession({{"broken", true}, {"open", false}, {"open", true}}, store()));
  ComPtr<IMsgStore> opened = open_default_store(session.get());
  EXPECT_EQ(opened.get(), store());
  EXPECT_EQ(session->opened, (std::vector<std::string>{"broken", "open"}));
  EXPECT_EQ(session->flags, (std::vector<ULONG>{0x19, 0x19}));
}

TEST_F(DefaultStore, NoDefaultRowGivesNothing) {
  ComPtr<FakeSession> session(new FakeSession({{"open", false}}, store()));
  EXPECT_FALSE(open_default_store(session.get()));
  // The row would open if tried, so an empty list proves it was passed over for its default flag
  // alone.
  EXPECT_TRUE(session->opened.empty());
  ComPtr<FakeSession> empty(new FakeSession({}, store()));
  EXPECT_FALSE(open_default_store(empty.get()));
}

}  // namespace
