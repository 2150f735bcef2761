// The item retrieval on a large contacts folder: the first fetch of 10 000
// contacts from the simulated server and the re-fetch after 100 of them
// changed, beside the fair floor of the first fetch: the same 10 000
// contacts with the same fields written in a plain loop through the contact
// wrapper into the same store (tests/support/fair_floor.h).
//
//   build/bench/contact_fetch_bench          (runs in a temporary $CVLINK_HOME)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/TRegs.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "server/groupware_server.h"
#include "support/fair_floor.h"
#include "support/retrieve_probe.h"
#include "support/store_fixture.h"

namespace {

constexpr int kContacts = 10000;
// Has to divide kContacts evenly: the step is 10000 / 100 = 100, so contacts 0, 100, ... 9900
// change, which is exactly 100.
constexpr int kChanged = 100;

// The fields of contact i (version v): name parts, company, addresses,
// phones, e-mail, note and categories.
std::vector<std::pair<std::string, std::string>> Fields(int i, int v) {
  // Only last_name depends on the version: contact 200 is "Family200" in version 0 and
  // "Family200-v1" in version 1. Both the server's answer and the floor loop take their fields
  // from here, so they write the same data.
  const std::string n = std::to_string(i);
  return {{"first_name", "Given" + n},
          {"last_name", "Family" + n + (v ? "-v" + std::to_string(v) : "")},
          {"displayname", "Given" + n + " Family" + n},
          {"company", "Company " + std::to_string(i % 97)},
          {"position", "Engineer"},
          {"street", n + " Long Street"},
          {"city", "Springfield"},
          {"postal_code", "12345"},
          {"country", "Freedonia"},
          {"business_street", "1 Business Way"},
          {"business_city", "Capital City"},
          {"phone_business", "+1 555 " + n},
          {"phone_home", "+1 556 " + n},
          {"mobile1", "+1 557 " + n},
          {"email1", "given" + n + "@example.org"},
          {"note", "A note of a typical length about contact number " + n + "."},
          {"categories", "friends,work"}};
}

// The id is 1000 + i, the same one the floor loop passes for contact i. Values go into the XML
// unescaped, so the fields must not contain markup characters such as '<' or '&'.
std::string Response(int i, int v, int64_t modified) {
  std::string r = "<D:response><D:href>" + std::to_string(1000 + i) + "</D:href><D:propstat><D:prop>"
                  "<cv:object_status>CHANGE</cv:object_status><cv:last_modified>" + std::to_string(modified) +
                  "</cv:last_modified><cv:distributionlist_flag>false</cv:distributionlist_flag>";
  for (auto& [name, value] : Fields(i, v)) r += "<cv:" + name + ">" + value + "</cv:" + name + ">";
  return r + "</D:prop></D:propstat></D:response>";
}

// Linux reports ru_maxrss in KiB, so 204800 becomes 200 MiB. It is the peak of the whole process
// since its start, including the answers built here and the server object, not the growth during a
// fetch.
double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ContactsFolderFetch(benchmark::State& state) {
  cvtest::StoreEnv env;
  if (!env.ok()) {
    state.SkipWithError("no store");
    return;
  }
  cvtest::GroupwareServer server;
  std::string first, changed;
  for (int i = 0; i < kContacts; ++i) first += Response(i, 0, 1'000'000);
  // The changed contacts keep their ids and get a later last_modified than the 1,000,000 of the
  // first answer.
  for (int i = 0; i < kContacts; i += kContacts / kChanged) changed += Response(i, 1, 2'000'000);
  // The route's handler holds this string by reference and copies it per request, so assigning to
  // it between two cycles changes what the server answers next.
  std::string answer = cvtest::Multistatus(first);
  server.Route("PROPFIND", cvtest::kContactsServlet,
               [&answer](const cvtest::HttpRequest&) { return cvtest::HttpResponse::Xml(207, answer); });
  TRegs regs;
  cvtest::PrepareRetrieval(regs, server.BaseUrl(), env.session());
  ComPtr<IMAPIFolder> contacts = env.Special(PR_IPM_CONTACT_ENTRYID);
  set_named_string(contacts.get(), "objectid", "100");
  auto entry = cvtest::EntryIdOf(contacts.get());
  auto worker = TThread::Create<cvtest::RetrieveProbe>(TURLInfo{}, std::string(cvtest::StoreEnv::kProfile));

  double first_s = 0, refetch_s = 0, own_s = 0;
  for (auto _ : state) {
    // Queued before the clock starts; the cycle then fetches this one folder.
    SelectedFolderQueue.Add(TEntryId(entry.begin(), entry.end()));
    auto t0 = std::chrono::steady_clock::now();
    worker->RunCycle();
    first_s = Seconds(std::chrono::steady_clock::now() - t0);

    answer = cvtest::Multistatus(changed);
    // Drops the entries of the first fetch, so that the count after the second cycle covers the
    // re-fetch alone.
    bypass_messages.Clear();
    SelectedFolderQueue.Add(TEntryId(entry.begin(), entry.end()));
    t0 = std::chrono::steady_clock::now();
    worker->RunCycle();
    refetch_s = Seconds(std::chrono::steady_clock::now() - t0);
    // Has to be exactly 100: fewer written items fail the run as well as more.
    if (bypass_messages.Count() != static_cast<size_t>(kChanged)) state.SkipWithError("the re-fetch wrote more");

    // The fair floor: the same contacts written in a plain loop.
    ComPtr<IMAPIFolder> ipm = env.Special(PR_IPM_SUBTREE_ENTRYID);
    // A folder of its own, so that the floor's contacts do not add to the count checked after the
    // loop.
    ComPtr<IMAPIFolder> plain = cvtest::CreateSubfolder(ipm.get(), "Plain");
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kContacts; ++i) {
      // Building the fields and their map is inside the floor's time, so the floor is slightly
      // more than the bare store writes.
      const auto fields = Fields(i, 0);
      if (!cvtest::FloorContact(env.session(), plain.get(), std::to_string(1000 + i),
                                cvtest::FieldMap(fields.begin(), fields.end())))
        state.SkipWithError("the fair floor did not write every contact");
    }
    own_s = Seconds(std::chrono::steady_clock::now() - t0);
  }
  // The re-fetch has to update contacts in place: had it added the changed ones as new items, the
  // folder would hold 10100.
  if (get_content_count(contacts.get()) != static_cast<ULONG>(kContacts)) state.SkipWithError("contacts missing");
  state.counters["first_fetch_s"] = first_s;
  state.counters["refetch_100_s"] = refetch_s;
  state.counters["fair_floor_s"] = own_s;
  // 1.0 would mean the fetch costs no more than the plain loop; 6 s against a floor of 4 s gives
  // 1.5.
  state.counters["first_fetch_vs_floor"] = first_s / own_s;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  // The worker is stopped and released first, then the global session, while the store environment
  // still exists.
  worker->SignalStop();
  worker.reset();
  MapiSession.reset();
  (void)MessageChangeQueue.TakeAll();
}
// One iteration only: a second would start with a filled folder and the answer still set to the
// 100 changes, so its first cycle would no longer be a first fetch.
BENCHMARK(BM_ContactsFolderFetch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
