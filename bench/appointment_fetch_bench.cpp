// Fetching a calendar folder: one item retrieval cycle over an answer of
// 2 000 appointments, 200 of them weekly series with 5 modified occurrences
// each (3 000 objects), first into an empty folder, then again over the same
// answer (everything compared, nothing to write). Prints both times, the
// time per object, the ratio of the re-fetch to the first fetch and the items
// the re-fetch wrote.
//
//   build/bench/appointment_fetch_bench      (temporary $CVLINK_HOME, loopback server)
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/TRegs.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "server/groupware_server.h"
#include "support/retrieve_probe.h"
#include "support/store_fixture.h"
#include "sync/thread_folder_element_retrieve.h"

namespace {

constexpr int kAppointments = 2000;
constexpr int kSeries = 200;
constexpr int kOccurrencesPerSeries = 5;
constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kStart = 1767603600000;  // 2026-01-05 09:00 UTC, a Monday
constexpr int64_t kMonday = kStart - 9 * 3'600'000;

std::string E(const char* name, const std::string& value) {
  return std::string("<cv:") + name + ">" + value + "</cv:" + name + ">";
}
std::string E(const char* name, int64_t value) { return E(name, std::to_string(value)); }

std::string Response(int64_t id, const std::string& props) {
  return "<D:response><D:href>" + std::to_string(id) + "</D:href><D:propstat><D:prop>" +
         E("object_status", "MODIFIED") + E("last_modified", kStart) + E("created_by", "anna") + props +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// The answer: single appointments on consecutive days, weekly series on
// Mondays (ids 100000 + i) with their occurrences after all appointments.
std::string CalendarAnswer() {
  std::string responses, occurrences;
  for (int i = 0; i < kAppointments; ++i) {
    const bool series = i < kSeries;
    const int64_t id = series ? 100000 + i : 200000 + i;
    const int64_t start = series ? kStart + (i % 8) * 900'000 : kStart + i * kDayMs;
    std::string props = E("title", "Appointment " + std::to_string(i)) + E("start_date", start) +
                        E("end_date", start + 1'800'000) + E("location", "Room " + std::to_string(i % 7)) +
                        E("note", "Notes of appointment " + std::to_string(i)) + E("categories", "Work,Bench") +
                        E("alarm", "15") + E("shown_as", "1") + E("full_time", "false");
    if (series) {
      props = E("recurrence_id", id) + E("recurrence_position", "0") + E("days", "2") +
              E("recurrence_type", "weekly") + E("interval", "1") + E("until", kMonday + 52 * 7 * kDayMs) + props;
      for (int k = 1; k <= kOccurrencesPerSeries; ++k) {
        const int64_t date = kMonday + 7 * k * kDayMs;
        const int64_t moved = start + 7 * k * kDayMs + 3'600'000;
        occurrences += Response(300000 + i * 10 + k,
                                E("recurrence_id", id) + E("recurrence_position", k + 1) +
                                    E("recurrence_date_position", date) + E("title", "Occurrence " + std::to_string(k)) +
                                    E("start_date", moved) + E("end_date", moved + 1'800'000) + E("alarm", "15"));
      }
    } else {
      props = E("recurrence_id", "0") + E("recurrence_position", "0") + props;
    }
    responses += Response(id, props);
  }
  return cvtest::Multistatus(responses + occurrences);
}

using cvtest::RetrieveProbe;

struct Env {
  cvtest::StoreEnv store;
  cvtest::GroupwareServer server;
  ComPtr<IMAPIFolder> calendar;
  std::shared_ptr<RetrieveProbe> worker;
  std::string answer = CalendarAnswer();

  Env() {
    TRegs regs;
    cvtest::PrepareRetrieval(regs, server.BaseUrl(), store.session());
    TimeZoneName.Set("W. Europe Standard Time");
    OutlookMajorVersion.Set("11");
    calendar = store.Special(PR_IPM_APPOINTMENT_ENTRYID);
    set_named_string(calendar.get(), "objectid", "20");
    server.Route("PROPFIND", cvtest::kCalendarServlet,
                 [this](const cvtest::HttpRequest&) { return cvtest::HttpResponse::Xml(207, answer); });
    worker = TThread::Create<RetrieveProbe>(TURLInfo{}, cvtest::StoreEnv::kProfile);
  }
  ~Env() {
    worker->SignalStop();
    worker.reset();
    MapiSession.reset();
  }

  size_t written = 0;  // items the last fetch saved

  // One cycle over the whole answer (the stamp sent is "0"); its seconds.
  double Fetch() {
    set_named_string(calendar.get(), "lastsync", "0");
    const auto id = cvtest::EntryIdOf(calendar.get());
    SelectedFolderQueue.Add(TEntryId(id.begin(), id.end()));
    const auto begin = std::chrono::steady_clock::now();
    worker->RunCycle();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    written = bypass_messages.Count();
    bypass_messages.Clear();
    bypass_folders.Clear();
    return seconds;
  }
};

void BM_CalendarFetch(benchmark::State& state) {
  double first = 0, again = 0;
  size_t refetch_written = 0;
  for (auto _ : state) {
    Env env;
    first = env.Fetch();
    if (get_content_count(env.calendar.get()) != kAppointments) state.SkipWithError("not every appointment arrived");
    again = env.Fetch();
    refetch_written = env.written;
    state.SetIterationTime(first + again);
  }
  const double objects = kAppointments + kSeries * kOccurrencesPerSeries;
  state.counters["first_s"] = first;
  state.counters["refetch_s"] = again;
  state.counters["first_ms_per_object"] = first * 1000 / objects;
  state.counters["refetch_ms_per_object"] = again * 1000 / objects;
  state.counters["refetch_to_first"] = again / first;
  // The re-fetch compares everything and writes nothing: 0 expected.
  state.counters["refetch_items_written"] = static_cast<double>(refetch_written);
}
BENCHMARK(BM_CalendarFetch)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
