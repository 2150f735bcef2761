// A change request end to end: a one-pass worker builds a contact block from
// its store, sends it through the request procedure to the simulated server
// and walks the answer. The server's state answers each set (a new object
// gets the next id, a changed one keeps its own, a contact without a last
// name is refused); its fault knobs reorder or drop responses and spoil the
// answer. The answers the server never gives (responses naming other
// objects, lacking elements) come from a servlet of the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>

#include "core/TRegs.h"
#include "core/TxmlParserMS.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "support/contacts_folder_seed.h"
#include "support/scenario.h"
#include "support/test_worker.h"
#include "sync/change_request.h"

using namespace std::chrono_literals;

namespace {

// A known contact of the seed.
constexpr int64_t kKnown = 34;

void Seed(cvtest::ServerState& s) {
  cvtest::SeedContactsFolder(s);
  s.AddObject({.id = kKnown, .folder = cvtest::kSeedContactsFolder, .kind = cvtest::ObjectKind::Contact,
               .created_by = "anna", .fields = {{"last_name", "Known"}}});
}

// How the test servlet spoils its answer.
struct AnswerFaults {
  std::set<int> refuse{};         // sets (from 1) answered 409
  bool extra_response = false;    // one response more than sets
  int wrong_href = 0;             // this set's response names another object
  int wrong_client_echo = 0;      // this set's response echoes another client id
  int no_status = 0;              // this set's response lacks D:propstat/D:status
  int no_description = 0;         // this refused set's response lacks its description
  int odd_href = 0;               // this new object's id is not a number
};

// The change servlet of the test: one response per D:set, in order.
class ChangeServlet {
 public:
  // Takes the contacts' change requests from the state's servlet.
  explicit ChangeServlet(cvtest::GroupwareServer& server) {
    server.Route("PROPPATCH", "/" + kContactsChangePath,
                 [this](const cvtest::HttpRequest& r) { return Answer(r); });
  }
  void SetFaults(AnswerFaults f) {
    std::lock_guard lock(mu_);
    faults_ = std::move(f);
  }

 private:
  cvtest::HttpResponse Answer(const cvtest::HttpRequest& request) {
    std::lock_guard lock(mu_);
    TxmlParserMS parser;
    auto root = parser.Parse(request.body);
    if (!root) return cvtest::HttpResponse::Text(400, "bad body");
    const TxmlNode* update = root->Find("D:propertyupdate");
    std::string responses;
    int n = 0;
    for (const auto& set : update->Children) {
      ++n;
      const TxmlNode* prop = set->Find("D:prop");
      const TxmlNode* object = prop->FindChild("cv:object_id");
      const TxmlNode* client = prop->FindChild("cv:client_id");
      std::string href = object ? object->Text : std::to_string(next_id_++);
      if (n == faults_.wrong_href) href = "999";
      if (n == faults_.odd_href) href = "new-" + href;
      std::string echo = client ? client->Text : "";
      if (n == faults_.wrong_client_echo) echo = echo.empty() ? "0" : echo + "7";
      const bool refused = faults_.refuse.count(n) > 0;
      responses += "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>";
      if (!echo.empty()) responses += "<cv:client_id>" + echo + "</cv:client_id>";
      responses += "</D:prop>";
      if (n != faults_.no_status) responses += std::string("<D:status>") + (refused ? "409" : "200") + "</D:status>";
      if (refused && n != faults_.no_description) responses += "<D:responsedescription>Conflict</D:responsedescription>";
      responses += "</D:propstat></D:response>";
    }
    if (faults_.extra_response)
      responses += "<D:response><D:href>1</D:href><D:propstat><D:status>200</D:status></D:propstat></D:response>";
    return cvtest::HttpResponse::Xml(207, cvtest::Multistatus(responses));
  }

  std::mutex mu_;
  AnswerFaults faults_;
  int next_id_ = 500;
};

// The contact kind of the test: its tag, its alert word, and a record of
// its write-backs.
class ContactKind : public TChangeKind {
 public:
  std::string_view Tag() const override { return "[ipm.contact]"; }
  std::string_view AlertKind() const override { return "contact"; }
  void WriteBack(const TChangeResponse& response, IMAPIProp*, bool created) override {
    written.push_back({response.Set->Entry, created});
  }
  std::vector<std::pair<size_t, bool>> written;
};

class ChangeAnswer : public ::testing::Test {
 protected:
  ChangeAnswer() : sc_(cvtest::Scenario::Options{.seed = Seed}) {}

  void SetUp() override {
    ASSERT_TRUE(sc_.ok());
    folder_ = cvtest::LinkContactsFolder(sc_);
    ASSERT_TRUE(folder_);
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& line : sc_.Lines()) std::printf("  | %s\n", line.c_str());
  }

  // A saved contact; objectid only when given.
  TEntryId Contact(const std::string& subject, const std::string& objectid = "") {
    ComPtr<IMessage> m = cvtest::CreateSavedMessage(folder_.get(), subject);
    if (!objectid.empty()) {
      EXPECT_EQ(set_named_string(m.get(), NamedProps::kObjectId, objectid), S_OK);
      EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    auto eid = cvtest::EntryIdOf(m.get());
    return TEntryId(eid.begin(), eid.end());
  }
  std::string ObjectId(const TEntryId& entry) {
    ComPtr<IMessage> m = open_store_message(sc_.store(), entry);
    std::string id;
    get_named_string(m.get(), NamedProps::kObjectId, id);
    return id;
  }
  // The server object an item is tied to: its last name ("" when none).
  std::string ServerName(const TEntryId& entry) {
    const std::string id = ObjectId(entry);
    auto object = id.empty() ? std::nullopt : sc_.state().Object(std::stoll(id));
    return object ? object->Field("last_name") : "";
  }
  static std::string Key(const TEntryId& entry) {
    return binary_to_hex_text(static_cast<ULONG>(entry.size()), reinterpret_cast<const BYTE*>(entry.data()));
  }
  std::vector<std::string> Alerts() {
    TLockGuard lock(AlertLock);
    return AlertList.Lines();
  }
  void ForgetAlerts() {
    TLockGuard lock(AlertLock);
    AlertList.Free();
    AlertList.Create();
  }

  // One pass of a sender, run on the test's thread: a set per entry with
  // the item's subject as its last name (the refused contact has none), the
  // request, and the walk on 207.
  void Send(const std::vector<TEntryId>& entries) {
    auto worker = sc_.Worker<cvtest::TestWorker>(
        TWorkerSetup{.StopEventName = "change answer test worker"},
        [&](cvtest::TestWorker& w) {
          TChangeBody body;
          for (size_t i = 0; i < entries.size(); ++i) {
            ComPtr<IMessage> item = open_store_message(w.Store.get(), entries[i]);
            TItemSet ids;
            if (!item || !body.BeginItemSet(w.Store.get(), item.get(), std::to_string(i), ids, kind_.Tag(), i))
              continue;
            std::string subject;
            get_string_prop(item.get(), PR_SUBJECT, subject);
            body.Field("last_name", subject == "Refused" ? "" : subject);
            body.EndItemSet();
          }
          std::string answer;
          status_ = w.SendChangeRequest(kContactsChangePath, body.Text(), answer);
          if (status_ == 207) walk_ = WalkChangeAnswer(answer, body, w.Store.get(), kind_);
        },
        sc_.Profile(), sc_.Info());
    ASSERT_TRUE(worker->RunOneCycle());
  }

  // A new, a known and a refused contact sent with spoil() applied first:
  // nothing is written back and one alert line says so.
  void ExpectUnpaired(const char* what, const std::function<void()>& spoil) {
    SCOPED_TRACE(what);
    auto fresh = Contact("Fresh");
    auto known = Contact("Known", std::to_string(kKnown));
    auto refused = Contact("Refused");
    ForgetAlerts();
    kind_.written.clear();
    bypass_messages.Clear();
    spoil();
    Send({fresh, known, refused});

    EXPECT_FALSE(walk_.Untrusted.empty());
    EXPECT_EQ(ObjectId(fresh), "");
    EXPECT_EQ(ObjectId(refused), "");
    EXPECT_EQ(bypass_messages.Count(), 0u);
    EXPECT_TRUE(kind_.written.empty());
    auto alerts = Alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_THAT(alerts[0], testing::HasSubstr(": Failed to match the server's answer for 3 contact object(s): "));
  }

  cvtest::Scenario sc_;
  ComPtr<IMAPIFolder> folder_;
  ContactKind kind_;
  int status_ = -100;
  TChangeWalk walk_;
};

TEST_F(ChangeAnswer, NewObjectsGetTheirIdsChangedOnesStayRefusedOnesBecomeAlertLines) {
  auto fresh = Contact("Fresh");
  auto known = Contact("Known", std::to_string(kKnown));
  auto refused = Contact("Refused");
  auto second = Contact("Second");
  Send({fresh, known, refused, second});

  ASSERT_EQ(status_, 207);
  const cvtest::HttpRequest sent = sc_.server().Requests().back();
  EXPECT_EQ(sent.method, "PROPPATCH");
  EXPECT_EQ(sent.target, "/servlet/webdav.contacts/foo.xml");
  EXPECT_EQ(sent.user, "anna");
  EXPECT_TRUE(sent.body.starts_with(kChangeBodyHead));

  // Each item tied to its own server object.
  EXPECT_EQ(ServerName(fresh), "Fresh");
  EXPECT_EQ(ObjectId(known), std::to_string(kKnown));
  EXPECT_EQ(ObjectId(refused), "");
  EXPECT_EQ(ServerName(second), "Second");
  EXPECT_EQ(sc_.state().Objects(cvtest::kSeedContactsFolder).size(), 3u);
  // Echo keys only for the writes that happened.
  EXPECT_TRUE(bypass_messages.Contains(Key(fresh)));
  EXPECT_TRUE(bypass_messages.Contains(Key(second)));
  EXPECT_EQ(bypass_messages.Count(), 2u);
  EXPECT_EQ(kind_.written, (std::vector<std::pair<size_t, bool>>{{0, true}, {1, false}, {3, true}}));

  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0], testing::HasSubstr(": Failed to send contact \"Refused\". HTTP=\"400\",Last name missing"));
}

// The server's responses in the reverse order: each is paired with its set
// by the client id it echoes (updates by their object id).
TEST_F(ChangeAnswer, ResponsesInAnotherOrderArePairedByTheirIds) {
  auto fresh = Contact("Fresh");
  auto known = Contact("Known", std::to_string(kKnown));
  auto refused = Contact("Refused");
  auto second = Contact("Second");
  sc_.server().AddFault({.kind = cvtest::FaultKind::ReorderResponses, .method = "PROPPATCH", .times = 1});
  Send({fresh, known, refused, second});

  EXPECT_TRUE(walk_.Untrusted.empty()) << walk_.Untrusted;
  EXPECT_EQ(ServerName(fresh), "Fresh");
  EXPECT_EQ(ObjectId(known), std::to_string(kKnown));
  EXPECT_EQ(ObjectId(refused), "");
  EXPECT_EQ(ServerName(second), "Second");
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0], testing::HasSubstr(": Failed to send contact \"Refused\". HTTP=\"400\",Last name missing"));
}

// The server carried the sets out, but its answer cannot be paired with
// them: no item is given an id, the user is told once.
TEST_F(ChangeAnswer, AnAnswerWithAResponseMissingWritesNoIdAndSaysSoOnce) {
  ExpectUnpaired("one response left out", [&] {
    sc_.server().AddFault({.kind = cvtest::FaultKind::DropResponse, .method = "PROPPATCH", .times = 1, .index = 2});
  });
}

// Answers the server never gives, from the test's servlet: the same.
TEST_F(ChangeAnswer, AnAnswerThatNamesOtherObjectsWritesNothingBackAndSaysSoOnce) {
  ChangeServlet servlet(sc_.server());
  const std::pair<const char*, AnswerFaults> cases[] = {
      {"one response too many", {.extra_response = true}},
      {"an update answered with another object's id", {.wrong_href = 2}},
      {"a new object answered with another client id", {.wrong_client_echo = 1}},
      {"an update answered with a client id", {.wrong_client_echo = 2}},
  };
  for (const auto& [what, faults] : cases) ExpectUnpaired(what, [&] { servlet.SetFaults(faults); });
}

// A proxy between client and server rewrites the ids of the answer: a new
// contact is never given an id that the store holds already (another
// contact's, a folder's, one given out earlier in the same answer), and an
// update answered under another id writes nothing back. The holder keeps its
// id, the user is told once.
TEST_F(ChangeAnswer, AnIdTheStoreHoldsIsNeverWrittenBackIntoAnotherObject) {
  const std::string known_id = std::to_string(kKnown);
  const std::string folder_id = std::to_string(cvtest::kSeedContactsFolder);
  // Every D:href of the answer other than `keep` becomes `id`.
  auto rewrite_hrefs = [](std::string keep, std::string id) {
    return [keep, id](std::string body) {
      const std::string open = "<D:href>", close = "</D:href>";
      for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
        const size_t from = at + open.size(), to = body.find(close, from);
        if (body.compare(from, to - from, keep) != 0) body.replace(from, to - from, id);
      }
      return body;
    };
  };
  struct Case {
    const char* what;
    std::function<std::string(std::string)> rewrite;
    std::string alert;  // empty: the answer does not match the request
  };
  const Case cases[] = {
      {"a new contact answered with another contact's id", rewrite_hrefs(known_id, known_id),
       "Failed to store the server's id \"" + known_id + "\" for contact \"Second\": another object holds it already."},
      {"a new contact answered with a folder's id", rewrite_hrefs(known_id, folder_id),
       "Failed to store the server's id \"" + folder_id + "\" for contact \"Second\": another object holds it already."},
      {"two new contacts answered with one id", rewrite_hrefs(known_id, "777"),
       "Failed to store the server's id \"777\" for contact \"Second\": another object holds it already."},
      {"an update answered with a new contact's id", rewrite_hrefs("", "778"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto known = Contact("Known", known_id);
    auto first = Contact("First");
    auto second = Contact("Second");
    ForgetAlerts();
    bypass_messages.Clear();
    const bool same_answer = std::string(c.what).starts_with("two");
    if (!same_answer) {
      // The first new contact is answered normally; only the second meets the proxy.
      Send({first});
      ASSERT_FALSE(ObjectId(first).empty());
      bypass_messages.Clear();
    }
    sc_.server().AddFault({.kind = cvtest::FaultKind::Rewrite, .method = "PROPPATCH", .times = 1,
                           .rewrite = c.rewrite});
    Send(same_answer ? std::vector<TEntryId>{first, known, second} : std::vector<TEntryId>{known, second});
    ASSERT_EQ(status_, 207);

    EXPECT_EQ(ObjectId(known), known_id);
    EXPECT_EQ(ObjectId(second), "");
    if (same_answer) {
      EXPECT_EQ(ObjectId(first), "777");
    }
    auto alerts = Alerts();
    ASSERT_EQ(alerts.size(), 1u);
    if (c.alert.empty()) {
      EXPECT_FALSE(walk_.Untrusted.empty());
      EXPECT_THAT(alerts[0], testing::HasSubstr("Failed to match the server's answer"));
    } else {
      EXPECT_TRUE(alerts[0].ends_with(": " + c.alert)) << alerts[0];
      // Only the write that happened has its echo key.
      EXPECT_EQ(bypass_messages.Count(), same_answer ? 1u : 0u);
    }
    // The contact the id belongs to is still itself on the server.
    EXPECT_EQ(sc_.state().Object(kKnown)->Field("last_name"), "Known");
  }
}

TEST_F(ChangeAnswer, AResponseThatLacksAnElementCostsOnlyItself) {
  ChangeServlet servlet(sc_.server());
  auto a = Contact("A");
  auto b = Contact("B");
  auto c = Contact("C");
  auto d = Contact("D");
  servlet.SetFaults({.refuse = {3}, .no_status = 1, .no_description = 3, .odd_href = 4});
  Send({a, b, c, d});

  EXPECT_TRUE(walk_.Untrusted.empty()) << walk_.Untrusted;
  EXPECT_EQ(ObjectId(a), "");     // no status: not handled
  EXPECT_EQ(ObjectId(b), "501");  // still written back
  EXPECT_EQ(ObjectId(c), "");     // refused
  EXPECT_EQ(ObjectId(d), "");     // an id that is not a number is never stored
  EXPECT_EQ(walk_.Failed, 2u);
  EXPECT_EQ(bypass_messages.Count(), 1u);
  // A refusal without a reason still reaches the user; so does the id that
  // is not a number.
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_TRUE(alerts[0].ends_with(": Failed to send contact \"C\". HTTP=\"409\",")) << alerts[0];
  EXPECT_TRUE(alerts[1].ends_with(": Failed to store the server's id \"new-503\" for contact \"D\": it is not a number."))
      << alerts[1];
}

// A 207 whose body is not well-formed, or empty, confirms nothing: nothing is
// written back and the sender sends the request again (no alert line yet).
TEST_F(ChangeAnswer, AMalformedOrEmptyAnswerWritesNothingBackAndAsksForAnotherAttempt) {
  auto fresh = Contact("Fresh");
  for (cvtest::FaultKind kind : {cvtest::FaultKind::Malformed, cvtest::FaultKind::EmptyMultistatus}) {
    sc_.server().AddFault({.kind = kind, .status = 207, .method = "PROPPATCH", .times = 1});
    Send({fresh});
    EXPECT_EQ(status_, 207);
    EXPECT_TRUE(walk_.Unreadable);
    EXPECT_EQ(ObjectId(fresh), "");
  }
  EXPECT_TRUE(Alerts().empty());
  Send({fresh});
  EXPECT_FALSE(walk_.Unreadable);
  EXPECT_NE(ObjectId(fresh), "");
}

TEST_F(ChangeAnswer, NoRequestWhileACredentialIsEmptyAndOtherStatusesAreNotWalked) {
  auto fresh = Contact("Fresh");
  TRegs regs;
  const std::string server = regs.ReadString("", kRegServer);
  regs.WriteString("", kRegServer, "");
  Send({fresh});
  EXPECT_EQ(status_, TWorkerThread::NoRequest);
  EXPECT_EQ(sc_.server().RequestCount(), 0u);

  regs.WriteString("", kRegServer, server);
  sc_.server().AddFault({.kind = cvtest::FaultKind::Status, .status = 500, .method = "PROPPATCH"});
  Send({fresh});
  EXPECT_EQ(status_, 500);
  EXPECT_EQ(ObjectId(fresh), "");
  // No refusal: only the server error's own line.
  EXPECT_THAT(Alerts(), testing::ElementsAre(testing::HasSubstr("failed on a request (HTTP 500).")));
  EXPECT_TRUE(sc_.state().Objects(cvtest::kSeedContactsFolder).size() == 1u);
}

// An extra set (an appointment's occurrence) is paired but writes nothing
// back; its refusal reaches the user under its own subject.
TEST(ChangeAnswerExtraSets, WriteNothingBackAndTheirRefusalsGiveAlertLines) {
  AlertList.Free();
  AlertList.Create();
  TChangeBody body;
  TChangeSet series;
  series.ObjectId = "7";
  body.BeginSet(series);
  body.EndSet();
  for (const char* subject : {"Review (moved)", "Review (room)"}) {
    TChangeSet occurrence;
    occurrence.Answered = false;
    occurrence.AlertSubject = subject;
    body.BeginSet(occurrence);
    body.EndSet();
  }
  struct Kind : TChangeKind {
    std::string_view Tag() const override { return "[ipm.appointment]"; }
    std::string_view AlertKind() const override { return "appointment"; }
    ComPtr<IMAPIProp> OpenObject(IMsgStore*, const TChangeSet&) override { return {}; }
  } kind;
  TChangeWalk walk = WalkChangeAnswer(
      cvtest::Multistatus("<D:response><D:href>7</D:href><D:propstat><D:status>200</D:status></D:propstat></D:response>"
                          "<D:response><D:href>8</D:href><D:propstat><D:status>200</D:status></D:propstat></D:response>"
                          "<D:response><D:href>0</D:href><D:propstat><D:status>404</D:status>"
                          "<D:responsedescription>Series not found</D:responsedescription></D:propstat></D:response>"),
      body, nullptr, kind);
  EXPECT_TRUE(walk.Untrusted.empty());
  EXPECT_EQ(walk.Accepted, 0u);
  EXPECT_EQ(walk.Failed, 1u);  // the series did not open here
  EXPECT_EQ(walk.Refused, 1u);
  const auto alerts = AlertList.Lines();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("Failed to send appointment \"Review (room)\". HTTP=\"404\",Series not found"),
            std::string::npos);
  AlertList.Free();
}

}  // namespace
