// Calendar fetches through the item retrieval's cycle against a scripted
// server, in several zones: a series with a modified occurrence listed before
// its master and a deleted one, the same occurrence changed again, a fetch
// that changes nothing, the master deleted; objects that cannot be applied.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/TRegs.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_TimeZone.h"
#include "core/items/ItemProperties.h"
#include "core/items/TAppointmentRecurrencePattern.h"
#include "core/items/TAttachment.h"
#include "core/items/TLibOlAppointment.h"
#include "core/mapi/Unit_Mapi.h"
#include "server/groupware_server.h"
#include "support/calendar_dates.h"
#include "support/retrieve_probe.h"
#include "support/store_fixture.h"
#include "support/test_worker.h"
#include "sync/thread_folder_element_retrieve.h"

namespace {

using cvtest::Minutes1601;
using cvtest::UtcMs;

using cvtest::RetrieveProbe;

// The value goes in unescaped, so callers can pass nested markup but must write reserved XML
// characters as entities themselves. E("alarm", "15") gives <cv:alarm>15</cv:alarm>.
std::string E(const std::string& name, const std::string& value) {
  return "<cv:" + name + ">" + value + "</cv:" + name + ">";
}
std::string E(const std::string& name, int64_t value) { return E(name, std::to_string(value)); }

// Each object carries last_modified 5000, whatever its content, so two fetches of one object
// differ just in props and status. A deletion is sent with empty props and the status DELETE.
std::string Response(int64_t id, const std::string& props, const std::string& status = "MODIFIED") {
  return "<D:response><D:href>" + std::to_string(id) + "</D:href><D:propstat><D:prop>" + E("object_status", status) +
         E("last_modified", "5000") + props + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// UTC milliseconds of a local wall-clock time in the zone.
int64_t LocalMs(const std::string& zone, int y, unsigned m, unsigned d, int h = 0, int min = 0) {
  // UtcMs reads the wall-clock digits as if they were UTC, and the zone conversion then shifts
  // them to the real instant. 9:00 on 3 March 2026 becomes 08:00 UTC in W. Europe, 14:00 UTC in
  // Eastern and 00:00 UTC in Tokyo.
  const TDateTime local = UnixSecondsToDateTime(UtcMs(y, m, d, h, min) / 1000);
  return DateTimeToUnixSeconds(local_to_utc_in_zone(zone, local)) * 1000;
}

// Runs the real retrieval cycle against a route that returns whatever answer_ holds. The test
// parameter is the zone name, which becomes the process-wide TimeZoneName for the length of one
// test.
class CalendarFetch : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok());
    // Zone and version are process-wide settings, so the old values are kept here and put back in
    // TearDown. Otherwise one zone's run would leak into the tests after it.
    saved_zone_ = TimeZoneName.Get();
    saved_version_ = OutlookMajorVersion.Get();
    TimeZoneName.Set(GetParam());
    OutlookMajorVersion.Set("11");
    cvtest::PrepareRetrieval(regs_, server_.BaseUrl(), env_.session());
    calendar_ = env_.Special(PR_IPM_APPOINTMENT_ENTRYID);
    ASSERT_TRUE(calendar_);
    ASSERT_EQ(set_named_string(calendar_.get(), "objectid", "20"), S_OK);
    // The handler reads answer_ when a request arrives, not when the route is set, so Fetch can
    // change the answer without routing again.
    server_.Route("PROPFIND", cvtest::kCalendarServlet,
                  [this](const cvtest::HttpRequest&) { return cvtest::HttpResponse::Xml(207, cvtest::Multistatus(answer_)); });
    worker_ = TThread::Create<RetrieveProbe>(TURLInfo{}, cvtest::StoreEnv::kProfile);
  }
  // The worker is stopped and released before the global session is dropped and the zone is
  // restored, so it does not run on with settings of another test. env_ still exists at this
  // point, because members are destroyed after TearDown.
  void TearDown() override {
    worker_->SignalStop();
    worker_.reset();
    MapiSession.reset();
    (void)MessageChangeQueue.TakeAll();
    TimeZoneName.Set(saved_zone_);
    OutlookMajorVersion.Set(saved_version_);
  }

  // Runs one cycle as a full fetch. The stamp goes back to 0 and bypass_messages is emptied first,
  // so a later count of keys speaks for this cycle alone. The answer must be set and the folder
  // queued before RunCycle.
  void Fetch(const std::string& answer) {
    answer_ = answer;
    bypass_messages.Clear();
    set_named_string(calendar_.get(), "lastsync", "0");
    const auto id = cvtest::EntryIdOf(calendar_.get());
    SelectedFolderQueue.Add(TEntryId(id.begin(), id.end()));
    worker_->RunCycle();
  }
  // The folder's messages by objectid.
  std::vector<std::pair<std::string, ComPtr<IMessage>>> Items() {
    // A vector of pairs rather than a map, so an object written twice shows up in size(). The
    // order is that of the contents table, and tests that index the result rely on it.
    std::vector<std::pair<std::string, ComPtr<IMessage>>> out;
    ComPtr<IMAPITable> table;
    calendar_->GetContentsTable(0, table.put());
    RowSetPtr rows = cvtest::AllRows(table.get(), {PR_ENTRYID});
    for (ULONG i = 0; i < rows.size(); ++i) {
      const SBinary& bin = rows[i].lpProps[0].Value.bin;
      ComPtr<IMessage> m = env_.OpenMessage(std::vector<uint8_t>(bin.lpb, bin.lpb + bin.cb));
      std::string objectid;
      get_named_string(m.get(), "objectid", objectid);
      out.emplace_back(objectid, m);
    }
    return out;
  }

  // A Tuesday series: days is a bit mask in which 4 is Tuesday, and 3 March 2026 is one. It covers
  // 3, 10, 17, 24 and 31 March, less the deleted 24th. Start and end are local times in the zone,
  // while until and deleteexceptions are UTC midnights that name a day.
  std::string Master(const std::string& extra = "") {
    const std::string zone = GetParam();
    return E("created_by", "u1") + E("recurrence_id", "400") + E("recurrence_position", "0") +
           E("title", "Jour fixe") + E("start_date", LocalMs(zone, 2026, 3, 3, 9)) +
           E("end_date", LocalMs(zone, 2026, 3, 3, 9, 30)) + E("alarm", "15") + E("days", "4") +
           E("recurrence_type", "weekly") + E("interval", "1") + E("until", UtcMs(2026, 3, 31)) +
           E("deleteexceptions", UtcMs(2026, 3, 24)) + extra;
  }
  // The second occurrence of series 400, moved from 9:00 to 11:00 local time.
  // recurrence_date_position holds the original day as UTC midnight and identifies the occurrence;
  // start_date holds the new time.
  std::string Occurrence(const std::string& title) {
    const std::string zone = GetParam();
    return E("created_by", "u1") + E("recurrence_id", "400") + E("recurrence_position", "2") +
           E("recurrence_date_position", UtcMs(2026, 3, 10)) + E("title", title) +
           E("start_date", LocalMs(zone, 2026, 3, 10, 11)) + E("end_date", LocalMs(zone, 2026, 3, 10, 11, 30)) +
           E("alarm", "15");
  }
  // Belongs to no series, hence the zero recurrence_id. created_by must stay the first element,
  // because a later test cuts it off by its length.
  std::string Single() {
    return E("created_by", "u1") + E("recurrence_id", "0") + E("recurrence_position", "0") + E("title", "Lunch") +
           E("start_date", UtcMs(2026, 3, 5, 11)) + E("end_date", UtcMs(2026, 3, 5, 12)) + E("alarm", "0");
  }

  // Declared first and so destroyed last: calendar_ and the other members are released while the
  // store environment still exists.
  cvtest::StoreEnv env_;
  TRegs regs_;
  cvtest::GroupwareServer server_;
  ComPtr<IMAPIFolder> calendar_;
  std::string answer_;
  std::shared_ptr<RetrieveProbe> worker_;
  std::string saved_zone_, saved_version_;
};

TEST_P(CalendarFetch, OccurrencesLandOnTheDateTheServerMeansInEveryZone) {
  // The occurrence comes first in the answer.
  Fetch(Response(301, Occurrence("Moved")) + Response(400, Master()) + Response(500, Single()));
  auto items = Items();
  ASSERT_EQ(items.size(), 2u) << "the occurrence became an appointment of its own";
  EXPECT_EQ(items[0].first, "400");
  EXPECT_EQ(items[1].first, "500");

  // Checks the occurrence twice, through the appointment class and in the binary recurrence
  // pattern. The master is opened anew on each call, so the values come from the store and not
  // from a message held since an earlier fetch.
  const auto check = [&](const std::string& title) {
    ComPtr<IMessage> master = Items()[0].second;
    TLibOlAppointment a;
    a.Attach(master.get());
    ASSERT_EQ(a.GetExceptionCount(), 1);
    RAttachment r;
    ASSERT_EQ(a.ReadException(0, r), 0);
    // The original day stays UTC midnight of 10 March in every zone, while StartTime is a true UTC
    // instant: 11:00 local is 10:00 UTC in W. Europe and 02:00 UTC in Tokyo. Eastern is already on
    // summer time that day, which makes it 15:00 UTC.
    EXPECT_DOUBLE_EQ(r.OccurrenceDate, UnixSecondsToDateTime(UtcMs(2026, 3, 10) / 1000));
    EXPECT_EQ(r.Subject, title);
    EXPECT_EQ(DateTimeToUnixSeconds(r.StartTime) * 1000, LocalMs(GetParam(), 2026, 3, 10, 11));
    std::vector<std::string> deleted;
    a.GetDeletedExceptions(deleted);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(count1601_to_unix_ms(std::stoll(deleted[0])), UtcMs(2026, 3, 24));
    MapiBuffer<SPropValue> v;
    ASSERT_TRUE(get_named_prop_id(master.get(), PSETID_Appointment, 0x8216, PT_BINARY, v));
    const auto p = TAppointmentRecurrencePattern::Parse(v->Value.bin.lpb, v->Value.bin.cb);
    ASSERT_TRUE(p);
    // 9:00 local as minutes after midnight, 9 * 60 = 540, the same in each zone.
    EXPECT_EQ(p->StartTimeOffset, 540u);
    // The pattern lists the day of a modified occurrence among the deleted instances too, so the
    // 10th stands beside the really deleted 24th. ExceptionInfo then brings the 10th back with its
    // changes.
    EXPECT_EQ(p->DeletedInstanceDates, (std::vector<uint32_t>{Minutes1601(2026, 3, 10), Minutes1601(2026, 3, 24)}));
    ASSERT_EQ(p->ExceptionInfo.size(), 1u);
    EXPECT_EQ(p->ExceptionInfo[0].OriginalStartDate, Minutes1601(2026, 3, 10, 9));
  };
  check("Moved");

  // The same occurrence changed again: found where it was written.
  Fetch(Response(400, Master()) + Response(301, Occurrence("Moved again")));
  // This answer left out object 500, and it is still there: an object missing from an answer is
  // not taken as deleted.
  EXPECT_EQ(Items().size(), 2u);
  check("Moved again");
  // Nothing changed: nothing is written.
  Fetch(Response(301, Occurrence("Moved again")) + Response(400, Master()) + Response(500, Single()));
  EXPECT_EQ(bypass_messages.Count(), 0u);
  check("Moved again");

  // The master deleted on the server.
  Fetch(Response(400, "", "DELETE"));
  items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].first, "500");
}

TEST_P(CalendarFetch, ObjectsWithoutCreatorOrWithABadPositionAreSkipped) {
  std::string no_creator = Single();
  // Cuts the leading created_by element off by its exact length.
  no_creator.erase(0, E("created_by", "u1").size());
  std::string bad_position = Single();
  bad_position.replace(bad_position.find(E("recurrence_position", "0")), E("recurrence_position", "0").size(),
                       E("recurrence_position", "x"));
  // The good object comes last, so its arrival shows that the two skipped ones did not end the
  // cycle.
  Fetch(Response(501, no_creator) + Response(502, bad_position) + Response(500, Single()));
  const auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].first, "500");
  EXPECT_TRUE(cvtest::LockIsFree(ItemSyncLock));
}

// The user deletes the appointment while its change is applied (during the
// download of its attachment): the save fails, so the object counts as not
// applied: no echo key, and the stamp stays, so the next fetch brings it again.
TEST_P(CalendarFetch, AnAppointmentWhoseSaveFailsLeavesNoKeyAndKeepsTheStamp) {
  // The item must exist before the second fetch, so that the handler below has something to delete
  // while the change is under way.
  Fetch(Response(500, Single()));
  ASSERT_EQ(Items().size(), 1u);

  server_.Route("GET", cvtest::kAttachmentsServlet, [this](const cvtest::HttpRequest&) {
    // Looks the item up when the download is requested. The entry list points into eid, which has
    // to outlive the DeleteMessages call.
    auto eid = cvtest::EntryIdOf(Items()[0].second.get());
    SBinary bin{static_cast<ULONG>(eid.size()), eid.data()};
    ENTRYLIST list{1, &bin};
    EXPECT_EQ(calendar_->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    return cvtest::HttpResponse::Text(200, "content");
  });
  std::string changed = Single();
  changed.replace(changed.find(E("title", "Lunch")), E("title", "Lunch").size(), E("title", "Late lunch"));
  Fetch(Response(500, changed + "<cv:attachments><cv:attachment cv:id=\"501\">a.txt</cv:attachment></cv:attachments>"));

  EXPECT_TRUE(Items().empty());
  EXPECT_TRUE(bypass_messages.Empty());
  std::string stamp;
  get_named_string(calendar_.get(), "lastsync", stamp);
  // Fetch wrote this 0 itself before the cycle, so any other value would mean that the stamp had
  // moved past the failed object.
  EXPECT_EQ(stamp, "0");
  EXPECT_TRUE(cvtest::LockIsFree(ItemSyncLock));
}

// An attachment of a modified occurrence lives on the series master, marked
// as the occurrence's: the master's own list does not remove it, so fetching
// the series again downloads nothing.
TEST_P(CalendarFetch, AnOccurrencesAttachmentIsFetchedOnceAndKept) {
  // The count of attachments alone would not reveal one that is removed and downloaded again in
  // each round; the number of downloads does.
  int downloads = 0;
  server_.Route("GET", cvtest::kAttachmentsServlet, [&](const cvtest::HttpRequest&) {
    ++downloads;
    return cvtest::HttpResponse::Text(200, "agenda");
  });
  const std::string answer =
      Response(400, Master()) +
      Response(301, Occurrence("Moved") + "<cv:attachments><cv:attachment cv:id=\"77\">agenda.txt</cv:attachment>"
                                          "</cv:attachments>");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Fetch(answer);
    ComPtr<IMessage> master = Items().at(0).second;
    TAttachment held;
    held.Open(master.get());
    ASSERT_EQ(held.GetCount(), 1);
    held.OpenAttachment(0);
    EXPECT_EQ(held.GetObjectId(), "77");
    EXPECT_EQ(downloads, 1);
  }
  // The series fetched without the occurrence: the attachment stays.
  Fetch(Response(400, Master()));
  TAttachment held;
  held.Open(Items().at(0).second.get());
  EXPECT_EQ(held.GetCount(), 1);
}

// The server sends the elements in another order: the reminder comes before
// the new start and is still computed from it.
TEST_P(CalendarFetch, TheReminderFollowsTheNewStartWhateverTheElementOrder) {
  Fetch(Response(500, Single()));
  ASSERT_EQ(Items().size(), 1u);
  cvtest::Fault reverse;
  // Set after the first fetch, so it affects just the second answer. Listed last in the string
  // below, alarm then arrives ahead of start_date.
  reverse.kind = cvtest::FaultKind::ReverseElements;
  server_.AddFault(reverse);
  std::string moved = E("created_by", "u1") + E("recurrence_id", "0") + E("recurrence_position", "0") +
                      E("title", "Lunch") + E("start_date", UtcMs(2026, 3, 6, 14)) +
                      E("end_date", UtcMs(2026, 3, 6, 15)) + E("alarm", "15");
  Fetch(Response(500, moved));
  ComPtr<IMessage> item = Items().at(0).second;
  MapiBuffer<SPropValue> signal;
  ASSERT_TRUE(get_named_prop_id(item.get(), PSETID_Common, 0x8560, PT_SYSTIME, signal));
  // The two 32-bit halves of the FILETIME form one 64-bit count before the conversion.
  const uint64_t ft = (uint64_t{signal->Value.ft.dwHighDateTime} << 32) | signal->Value.ft.dwLowDateTime;
  // 14:00 less 15 minutes is 13:45 UTC on 6 March. A reminder taken from the old start would stand
  // at 10:45 on the 5th.
  EXPECT_EQ(FileTimeToUnixMs(ft), UtcMs(2026, 3, 6, 14) - 15 * 60000);
}

// Zones on both sides of UTC, with and without summer time. Eastern changes its clocks on 8 March
// 2026, between the series start and the modified occurrence, and W. Europe on the 29th, before
// the last occurrence.
INSTANTIATE_TEST_SUITE_P(Zones, CalendarFetch,
                         ::testing::Values("W. Europe Standard Time", "Eastern Standard Time", "Tokyo Standard Time",
                                           "UTC"));

}  // namespace
