// Message store throughput: durable saves of contact-sized messages beside a
// plain SQLite baseline making the same inserts, durable resaves of them with
// one field changed beside the rows that change written alone, reopening and
// reading them, a contents table restricted on a named property, and a contact
// pass through the contact wrapper (every field set, then saved) with named
// properties resolved from the store's id cache beside a SELECT per resolution.
//
//   build/bench/store_bench            (runs in a temporary $CVLINK_HOME)
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/items/TLibOlContact.h"
#include "platform/mapi/mapi.h"
#include "platform/mapi/store_admin.h"

namespace {

constexpr int kMessages = 10000;
constexpr int kStringProps = 36;  // plus class, subject and two named ones: 40

struct Env {
  std::filesystem::path dir;
  ComPtr<IMAPISession> session;
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIFolder> contacts;
  ULONG objectid = 0, keywords = 0;
  std::vector<std::vector<uint8_t>> ids;

  Env() {
    std::string templ = (std::filesystem::temp_directory_path() / "cvstore-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    dir = templ;
    setenv("CVLINK_HOME", dir.c_str(), 1);
    MAPIInitialize(nullptr);
    ComPtr<IProfAdmin> admin;
    MAPIAdminProfiles(0, admin.put());
    admin->CreateProfile(const_cast<char*>("bench"), nullptr, 0, 0);
    MAPILogonEx(0, const_cast<char*>("bench"), nullptr, MAPI_NO_MAIL | MAPI_EXTENDED | MAPI_NEW_SESSION,
                session.put());
    ComPtr<IMAPITable> stores;
    session->GetMsgStoresTable(0, stores.put());
    SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
    RowSetPtr rows;
    HrQueryAllRows(stores.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, rows.put());
    const SBinary& eid = rows[0].lpProps[0].Value.bin;
    session->OpenMsgStore(0, eid.cb, reinterpret_cast<LPENTRYID>(eid.lpb), nullptr, MDB_WRITE, store.put());
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    store->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type, unk.put());
    ComPtr<IMAPIFolder> root(static_cast<IMAPIFolder*>(unk.detach()));
    MapiBuffer<SPropValue> cid;
    HrGetOneProp(root.get(), PR_IPM_CONTACT_ENTRYID, cid.put());
    store->OpenEntry(cid->Value.bin.cb, reinterpret_cast<LPENTRYID>(cid->Value.bin.lpb), nullptr, MAPI_BEST_ACCESS,
                     &type, unk.put());
    contacts = ComPtr<IMAPIFolder>(static_cast<IMAPIFolder*>(unk.detach()));
    objectid = Named(L"objectid", PT_STRING8);
    keywords = Named(L"Keywords", PT_MV_STRING8);
  }
  ~Env() {
    contacts.reset();
    store.reset();
    session.reset();
    MAPIUninitialize();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ULONG Named(const wchar_t* name, ULONG type) {
    std::wstring n = name;
    MAPINAMEID nid{const_cast<GUID*>(&PS_PUBLIC_STRINGS), MNID_STRING, {}};
    nid.Kind.lpwstrName = n.data();
    LPMAPINAMEID names[] = {&nid};
    MapiBuffer<SPropTagArray> tags;
    contacts->GetIDsFromNames(1, names, MAPI_CREATE, tags.put());
    return PROP_TAG(type, PROP_ID(tags->aulPropTag[0]));
  }

  // One contact: 36 string fields of a typical length, class, subject,
  // object id and categories.
  bool SaveContact(int i) {
    ComPtr<IMessage> msg;
    if (FAILED(contacts->CreateMessage(nullptr, 0, msg.put()))) return false;
    std::vector<std::string> texts;
    for (int p = 0; p < kStringProps; ++p) texts.push_back("field " + std::to_string(p) + " of contact " +
                                                           std::to_string(i));
    const std::string subject = "Contact " + std::to_string(i), oid = std::to_string(100000 + i);
    char cat[] = "Business";
    LPSTR cats[] = {cat};
    std::vector<SPropValue> v(kStringProps + 4);
    for (int p = 0; p < kStringProps; ++p) {
      v[p].ulPropTag = PROP_TAG(PT_STRING8, 0x3A00 + p);
      v[p].Value.lpszA = texts[p].data();
    }
    v[kStringProps].ulPropTag = PR_MESSAGE_CLASS;
    v[kStringProps].Value.lpszA = const_cast<char*>("IPM.Contact");
    v[kStringProps + 1].ulPropTag = PR_SUBJECT;
    v[kStringProps + 1].Value.lpszA = const_cast<char*>(subject.c_str());
    v[kStringProps + 2].ulPropTag = objectid;
    v[kStringProps + 2].Value.lpszA = const_cast<char*>(oid.c_str());
    v[kStringProps + 3].ulPropTag = keywords;
    v[kStringProps + 3].Value.MVszA = {1, cats};
    if (FAILED(msg->SetProps(static_cast<ULONG>(v.size()), v.data(), nullptr))) return false;
    if (FAILED(msg->SaveChanges(KEEP_OPEN_READWRITE))) return false;
    MapiBuffer<SPropValue> eid;
    if (FAILED(HrGetOneProp(msg.get(), PR_ENTRYID, eid.put()))) return false;
    ids.emplace_back(eid->Value.bin.lpb, eid->Value.bin.lpb + eid->Value.bin.cb);
    return true;
  }
  // The message of ids[at], opened with flags; empty when it does not open.
  ComPtr<IMessage> OpenMessage(size_t at, ULONG flags) {
    std::vector<uint8_t>& eid = ids[at];
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    if (FAILED(store->OpenEntry(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()), nullptr,
                                flags, &type, unk.put())))
      return {};
    return ComPtr<IMessage>(static_cast<IMessage*>(unk.detach()));
  }

  void Fill() {
    while (ids.size() < kMessages) SaveContact(static_cast<int>(ids.size()));
  }
};

Env* g_env = nullptr;

// The same rows through SQLite alone: one durable transaction per message
// with its object row and 40 property rows, as the store writes them.
class Baseline {
 public:
  explicit Baseline(const std::filesystem::path& file) {
    sqlite3_open(file.c_str(), &db_);
    sqlite3_exec(db_,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE objects(id INTEGER PRIMARY KEY, key BLOB UNIQUE, parent INTEGER, version INTEGER);"
                 "CREATE INDEX objects_by_parent ON objects(parent);"
                 "CREATE TABLE props(obj INTEGER, id INTEGER, type INTEGER, value, PRIMARY KEY(obj, id))"
                 " WITHOUT ROWID;",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO objects(key, parent, version) VALUES(?, 1, 1)", -1, &obj_, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO props(obj, id, type, value) VALUES(?, ?, 30, ?)", -1, &prop_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT id, type, value FROM props WHERE obj = ?", -1, &read_, nullptr);
    sqlite3_prepare_v2(db_, "UPDATE objects SET version = version + 1 WHERE id = ?", -1, &version_, nullptr);
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO props(obj, id, type, value) VALUES(?, ?, ?, ?)", -1, &replace_,
                       nullptr);
  }
  ~Baseline() {
    sqlite3_finalize(obj_);
    sqlite3_finalize(prop_);
    sqlite3_finalize(read_);
    sqlite3_finalize(version_);
    sqlite3_finalize(replace_);
    sqlite3_close(db_);
  }
  bool Save(int i) {
    sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    Insert(i);
    return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // n messages in one transaction (rows 1..n).
  void Fill(int n) {
    sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < n; ++i) Insert(i);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }
  // What a resave of a message with one field changed needs at the least:
  // its rows read, then the version, the field and the modification time
  // written in one durable transaction.
  bool Resave(sqlite3_int64 obj, const std::string& subject, sqlite3_int64 now) {
    sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(read_, 1, obj);
    int rows = 0;
    while (sqlite3_step(read_) == SQLITE_ROW) ++rows;
    sqlite3_reset(read_);
    sqlite3_bind_int64(version_, 1, obj);
    sqlite3_step(version_);
    sqlite3_reset(version_);
    sqlite3_bind_int64(replace_, 1, obj);
    sqlite3_bind_int(replace_, 2, 0x0037);
    sqlite3_bind_int(replace_, 3, 30);
    sqlite3_bind_blob(replace_, 4, subject.data(), static_cast<int>(subject.size()), SQLITE_TRANSIENT);
    sqlite3_step(replace_);
    sqlite3_reset(replace_);
    sqlite3_bind_int64(replace_, 1, obj);
    sqlite3_bind_int(replace_, 2, 0x3008);
    sqlite3_bind_int(replace_, 3, 64);
    sqlite3_bind_int64(replace_, 4, now);
    sqlite3_step(replace_);
    sqlite3_reset(replace_);
    return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && rows > 0;
  }

 private:
  void Insert(int i) {
    uint8_t key[16] = {};
    std::memcpy(key, &i, sizeof i);
    sqlite3_bind_blob(obj_, 1, key, sizeof key, SQLITE_TRANSIENT);
    sqlite3_step(obj_);
    sqlite3_reset(obj_);
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
    for (int p = 0; p < kStringProps + 4; ++p) {
      const std::string text = "field " + std::to_string(p) + " of contact " + std::to_string(i);
      sqlite3_bind_int64(prop_, 1, id);
      sqlite3_bind_int(prop_, 2, 0x3A00 + p);
      sqlite3_bind_blob(prop_, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      sqlite3_step(prop_);
      sqlite3_reset(prop_);
    }
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* obj_ = nullptr;
  sqlite3_stmt* prop_ = nullptr;
  sqlite3_stmt* read_ = nullptr;
  sqlite3_stmt* version_ = nullptr;
  sqlite3_stmt* replace_ = nullptr;
};

// The store's and SQLite's rates of n operations ("<what>_per_s") and their ratio.
void CountRates(benchmark::State& state, const std::string& what, int64_t n,
                std::chrono::steady_clock::duration store_time, std::chrono::steady_clock::duration sqlite_time) {
  const double store_rate = static_cast<double>(n) / std::chrono::duration<double>(store_time).count();
  const double sqlite_rate = static_cast<double>(n) / std::chrono::duration<double>(sqlite_time).count();
  state.counters["store_" + what + "_per_s"] = store_rate;
  state.counters["sqlite_" + what + "_per_s"] = sqlite_rate;
  state.counters["store_vs_sqlite"] = store_rate / sqlite_rate;
}

// Store saves and baseline inserts take turns, so that both see the same
// disk and the same load; each save is its own durable transaction.
void BM_SaveBesideSqlite(benchmark::State& state) {
  Baseline baseline(g_env->dir / "baseline.db");
  using Clock = std::chrono::steady_clock;
  Clock::duration store_time{}, sqlite_time{};
  int i = static_cast<int>(g_env->ids.size());
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!g_env->SaveContact(i)) state.SkipWithError("store save failed");
    auto t1 = Clock::now();
    if (!baseline.Save(i)) state.SkipWithError("sqlite save failed");
    auto t2 = Clock::now();
    store_time += t1 - t0;
    sqlite_time += t2 - t1;
    ++i;
    ++n;
  }
  CountRates(state, "saves", n, store_time, sqlite_time);
}
BENCHMARK(BM_SaveBesideSqlite)->Iterations(kMessages)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Resaves of stored messages with one field changed: the message opened,
// its subject set and saved (durably), beside the same through SQLite alone;
// they take turns as above.
void BM_ResaveBesideSqlite(benchmark::State& state) {
  g_env->Fill();
  Baseline baseline(g_env->dir / "resave.db");
  baseline.Fill(kMessages);
  using Clock = std::chrono::steady_clock;
  Clock::duration store_time{}, sqlite_time{};
  int64_t n = 0;
  for (auto _ : state) {
    const size_t at = static_cast<size_t>(n) % g_env->ids.size();
    const std::string subject = "Resaved " + std::to_string(n);
    auto t0 = Clock::now();
    ComPtr<IMessage> msg = g_env->OpenMessage(at, MAPI_MODIFY);
    if (!msg) state.SkipWithError("open failed");
    SPropValue v{};
    v.ulPropTag = PR_SUBJECT;
    v.Value.lpszA = const_cast<char*>(subject.c_str());
    if (!msg || FAILED(msg->SetProps(1, &v, nullptr)) || FAILED(msg->SaveChanges(0)))
      state.SkipWithError("store resave failed");
    auto t1 = Clock::now();
    if (!baseline.Resave(static_cast<sqlite3_int64>(at) + 1, subject, n)) state.SkipWithError("sqlite resave failed");
    auto t2 = Clock::now();
    store_time += t1 - t0;
    sqlite_time += t2 - t1;
    ++n;
  }
  CountRates(state, "resaves", n, store_time, sqlite_time);
}
BENCHMARK(BM_ResaveBesideSqlite)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StoreReopenAndRead(benchmark::State& state) {
  g_env->Fill();
  size_t i = 0;
  for (auto _ : state) {
    ComPtr<IMessage> msg = g_env->OpenMessage(i++ % g_env->ids.size(), MAPI_BEST_ACCESS);
    if (!msg) state.SkipWithError("open failed");
    ULONG n = 0;
    MapiBuffer<SPropValue> props;
    msg->GetProps(nullptr, 0, &n, props.put());
    benchmark::DoNotOptimize(n);
  }
  state.counters["reads_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreReopenAndRead)->Iterations(kMessages)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StoreRestrictedQuery(benchmark::State& state) {
  g_env->Fill();
  std::string want = std::to_string(100000 + kMessages / 2);
  SPropValue value{};
  value.ulPropTag = g_env->objectid;
  value.Value.lpszA = want.data();
  SRestriction res{};
  res.rt = RES_CONTENT;
  res.res.resContent = {FL_FULLSTRING, g_env->objectid, &value};
  SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, g_env->objectid}};
  for (auto _ : state) {
    ComPtr<IMAPITable> table;
    g_env->contacts->GetContentsTable(0, table.put());
    RowSetPtr rows;
    HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), &res, nullptr, 0, rows.put());
    if (rows.size() != 1) state.SkipWithError("expected one row");
  }
  state.counters["messages"] = static_cast<double>(g_env->ids.size());
}
BENCHMARK(BM_StoreRestrictedQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// One receive pass of a contact: every field set through the wrapper, the
// clear pass, the composed texts and the save. Each resolves its named
// properties afresh (about fifty resolutions).
bool ContactPass(int i) {
  TLibOlContact contact;
  ComPtr<IMessage> msg;
  if (FAILED(contact.CreateInFolder(g_env->contacts.get(), msg))) return false;
  const std::string n = std::to_string(i);
  for (const TContactField& f : ContactFields) {
    std::string value;
    switch (f.kind) {
      case TContactFieldKind::Date: value = "946684800000"; break;
      case TContactFieldKind::Email: value = "contact" + n + "." + f.name + "@example.org"; break;
      case TContactFieldKind::DefaultAddress: value = "1"; break;
      case TContactFieldKind::Categories: value = "Business;Friends"; break;
      default: value = std::string(f.name) + " of contact " + n; break;
    }
    contact.SetField(f.id, value);
  }
  contact.ClearUnsetFields();
  contact.ComposeSubject();
  contact.ComposeFileAs();
  contact.UpdateEmailList();
  return SUCCEEDED(contact.Save(KEEP_OPEN_READWRITE));
}

// Contact passes resolving their named properties with a SELECT each (as
// before the id cache) and from the store's id cache take turns, so that both
// see the same store, disk and load.
void BM_ContactPassNameIds(benchmark::State& state) {
  TimeZoneName.Set("W. Europe Standard Time");
  using Clock = std::chrono::steady_clock;
  Clock::duration fresh_time{}, cached_time{};
  int i = 0;
  int64_t n = 0;
  for (auto _ : state) {
    cvplatform::mapi::SetNameIdCache(false);
    auto t0 = Clock::now();
    if (!ContactPass(i++)) state.SkipWithError("contact pass failed (a SELECT per name)");
    auto t1 = Clock::now();
    cvplatform::mapi::SetNameIdCache(true);
    if (!ContactPass(i++)) state.SkipWithError("contact pass failed (id cache)");
    auto t2 = Clock::now();
    fresh_time += t1 - t0;
    cached_time += t2 - t1;
    ++n;
  }
  cvplatform::mapi::SetNameIdCache(true);
  const double fresh_rate = n / std::chrono::duration<double>(fresh_time).count();
  const double cached_rate = n / std::chrono::duration<double>(cached_time).count();
  state.counters["select_pass_ms"] = 1000.0 / fresh_rate;
  state.counters["cached_pass_ms"] = 1000.0 / cached_rate;
  state.counters["cached_vs_select"] = cached_rate / fresh_rate;
}
BENCHMARK(BM_ContactPassNameIds)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Env env;
  g_env = &env;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_env = nullptr;
  return 0;
}
