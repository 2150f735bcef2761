// The simulated server's fault knobs on a seeded state, its XML-RPC servlet,
// the seed loader and the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/TWininet.h"
#include "core/TxmlParserMS.h"
#include "server/seed.h"
#include "server/servlets.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/test_worker.h"
#include "vocabulary/vocabulary.h"

namespace {

using cvtest::Fault;
using cvtest::FaultKind;
using cvtest::SimulatedServer;

// The outcome of one request. The status is what the client's Send returned: the HTTP status, or a
// client code such as TWininet::AnswerIncomplete when no whole answer came. The body stays
// unparsed text.
struct Answer {
  int status = 0;
  std::string body;
};

// Sends one request through a client built for this call alone. The default login is a seeded
// user, so a test that changes anna's password gets 401 from later calls that keep the default.
Answer Call(SimulatedServer& sim, const std::string& method, const std::string& path, const std::string& body,
            const std::string& user = "anna", const std::string& password = "secret") {
  TURLInfo info;
  info.Server = sim.BaseUrl();
  info.Method = method;
  info.Path = path;
  info.UserName = user;
  info.Password = password;
  TWininet client(info);
  TMemoryStream request(body), response;
  int status = client.Send(request, response);
  return {status, response.Data()};
}

// With lastsync 0 the server reports the folder's whole content. The two objectmode elements ask
// for changed and for deleted objects in the same answer.
std::string ItemPropfind(int64_t folder) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:propfind xmlns:D=\"DAV:\" xmlns:cv=\"") +
         CvNamespaceUri +
         "\"><D:prop><cv:objectmode>NEW_AND_MODIFIED</cv:objectmode><cv:objectmode>DELETED</cv:objectmode>"
         "<cv:lastsync>0</cv:lastsync><cv:folder_id>" +
         std::to_string(folder) + "</cv:folder_id></D:prop></D:propfind>";
}

// The set carries no object id, so the server creates a new contact in folder 21 each time it is
// sent. Both arguments go into the XML unescaped and must already be valid element text.
std::string ContactSet(const std::string& last_name, const std::string& client_id) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:propertyupdate "
                     "xmlns:D=\"DAV:\"><D:set xmlns:cv=\"") +
         CvNamespaceUri + "\"><D:prop><cv:folder_id>21</cv:folder_id><cv:last_name>" + last_name +
         "</cv:last_name><cv:client_id>" + client_id + "</cv:client_id></D:prop></D:set></D:propertyupdate></D:multistatus>";
}

// Returns the ids in the order of the answer, which the reorder and drop checks depend on. A body
// that gives no root yields an empty list, so a size check fails instead of a null root being
// used.
std::vector<std::string> Hrefs(const std::string& body) {
  TxmlParserMS parser;
  auto root = parser.Parse(body);
  std::vector<std::string> out;
  if (root)
    for (const auto& r : root->Children) out.push_back(r->Find("D:href")->Text);
  return out;
}

// GoogleTest builds a new fixture for each test, so faults, created objects and changed passwords
// do not carry over from one test to the next.
class Knobs : public testing::Test {
 protected:
  void SetUp() override { cvtest::SeedDemo(sim.state()); }
  SimulatedServer sim;
};

// The faults are tried one after another on the same server. Each is added with times = 1 and used
// up by the following request, so the next step starts from an unaltered answer again.
TEST_F(Knobs, AnswerFaultsChangeOnlyTheAnswer) {
  const std::string path = "servlet/webdav.calendar";
  // The baseline for the steps below: the objects 1020, 1021 and 1022, then the one modified
  // occurrence of 1022.
  EXPECT_THAT(Hrefs(Call(sim, "PROPFIND", path, ItemPropfind(20)).body), testing::SizeIs(4));

  Fault reorder;
  reorder.kind = FaultKind::ReorderResponses;
  reorder.times = 1;
  sim.server().AddFault(reorder);
  auto reversed = Hrefs(Call(sim, "PROPFIND", path, ItemPropfind(20)).body);
  ASSERT_EQ(reversed.size(), 4u);
  // The occurrence normally comes last, so it leads once the order is reversed. Its id is read
  // from the state because the server assigned it.
  EXPECT_EQ(reversed[0], std::to_string(sim.state().Occurrences(1022).at(0).id));
  EXPECT_EQ(reversed[3], "1020");

  Fault drop;
  drop.kind = FaultKind::DropResponse;
  // The index counts from 1: dropping response 1 removes 1020 and leaves 1021 in front.
  drop.index = 1;
  drop.times = 1;
  sim.server().AddFault(drop);
  auto dropped = Hrefs(Call(sim, "PROPFIND", path, ItemPropfind(20)).body);
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0], "1021");

  Fault omit;
  omit.kind = FaultKind::OmitElement;
  omit.element = "cv:last_modified";
  omit.times = 1;
  sim.server().AddFault(omit);
  Answer omitted = Call(sim, "PROPFIND", path, ItemPropfind(20));
  // The bare name is searched so that opening and closing tags are both covered. The checks after
  // it show that other elements and the number of responses are untouched.
  EXPECT_EQ(omitted.body.find("last_modified"), std::string::npos);
  EXPECT_NE(omitted.body.find("<cv:title>Dentist</cv:title>"), std::string::npos);
  EXPECT_THAT(Hrefs(omitted.body), testing::SizeIs(4));

  // Each object's elements reversed, nested ones whole: the same elements,
  // the same texts, the last one first.
  const Answer plain = Call(sim, "PROPFIND", path, ItemPropfind(20));
  Fault reverse;
  reverse.kind = FaultKind::ReverseElements;
  reverse.times = 1;
  sim.server().AddFault(reverse);
  const Answer turned = Call(sim, "PROPFIND", path, ItemPropfind(20));
  TxmlParserMS plain_parser, turned_parser;
  auto before = plain_parser.Parse(plain.body);
  auto after = turned_parser.Parse(turned.body);
  ASSERT_TRUE(before && after);
  ASSERT_EQ(after->ChildCount(), before->ChildCount());
  // Child counts from 1, so the loops run up to and including ChildCount.
  for (int i = 1; i <= before->ChildCount(); ++i) {
    const TxmlNode& b = *before->Child(i)->Find("D:propstat")->Child(1);
    const TxmlNode& a = *after->Child(i)->Find("D:propstat")->Child(1);
    ASSERT_EQ(a.ChildCount(), b.ChildCount());
    // With a single element the reversed order would equal the plain one and the comparison would
    // prove nothing.
    ASSERT_GT(b.ChildCount(), 1);
    for (int k = 1; k <= b.ChildCount(); ++k) {
      const TxmlNode& x = *b.Child(k);
      // The mirrored position: of 5 elements, number 1 is compared with number 5 and number 2 with
      // number 4.
      const TxmlNode& y = *a.Child(b.ChildCount() + 1 - k);
      EXPECT_EQ(y.Name, x.Name);
      EXPECT_EQ(y.Text, x.Text);
      EXPECT_EQ(y.ChildCount(), x.ChildCount());
    }
  }

  Fault empty;
  empty.kind = FaultKind::EmptyMultistatus;
  empty.times = 1;
  sim.server().AddFault(empty);
  Answer e = Call(sim, "PROPFIND", path, ItemPropfind(20));
  EXPECT_EQ(e.status, 207);
  // The fault yields status 207 with no body at all, not a multistatus element without children.
  EXPECT_EQ(e.body, "");
}

// The client sees a failure although the server has stored the contact, which is the situation in
// which a repeated upload creates a duplicate.
TEST_F(Knobs, ALostAnswerStillCarriesOutTheRequest) {
  Fault lose;
  lose.kind = FaultKind::LoseAnswer;
  lose.method = "PROPPATCH";
  lose.path = cvtest::kContactsServlet + "/foo.xml";
  lose.times = 1;
  sim.server().AddFault(lose);
  Answer a = Call(sim, "PROPPATCH", "servlet/webdav.contacts/foo.xml", ContactSet("Lost", "0"));
  EXPECT_EQ(a.status, TWininet::AnswerIncomplete);  // no whole answer came
  int found = 0;
  // Adds 1 for each object with that last name, so a contact stored twice by the single request
  // would be noticed too.
  for (const auto& o : sim.state().Objects(21)) found += o.Field("last_name") == "Lost";
  EXPECT_EQ(found, 1);  // but the contact exists on the server
  // A second send of the same new object makes a second one: the server cannot tell.
  EXPECT_EQ(Call(sim, "PROPPATCH", "servlet/webdav.contacts/foo.xml", ContactSet("Lost", "0")).status, 207);
}

// Parameters are sent as strings and inserted unescaped, so a caller has to escape markup
// characters itself, as the password test does. An empty list gives an empty params element.
std::string RpcCall(const std::string& method, const std::vector<std::string>& params) {
  std::string b = "<?xml version=\"1.0\" encoding=\"utf-8\"?><methodCall><methodName>" + method +
                  "</methodName><params>";
  for (const auto& p : params) b += "<param><value><string>" + p + "</string></value></param>";
  return b + "</params></methodCall>";
}

TEST_F(Knobs, XmlRpcAnswersAreStandard) {
  Answer list = Call(sim, "POST", kXmlRpcServlet, RpcCall("Imap.getSieveScriptList", {"anna"}));
  ASSERT_EQ(list.status, 200);
  TxmlParserMS parser;
  auto root = parser.Parse(list.body);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name, "methodResponse");
  // The path the mail-rule dialog reads.
  EXPECT_EQ(root->Child(1)->Find("param/value/array/data")->ChildCount(), 2);
  EXPECT_EQ(root->Child(1)->Find("param/value/array/data")->Child(1)->Find("string")->Text, "vacation");

  // A password change of the login itself; the escaped new password is the stored one.
  Answer change = Call(sim, "POST", kXmlRpcServlet, RpcCall("Sys.changeCVUserPassword", {"anna", "n&amp;w&lt;pw"}));
  EXPECT_EQ(change.status, 200);
  EXPECT_NE(change.body.find("<params><param><value><boolean>1</boolean>"), std::string::npos);
  // The text n&amp;w&lt;pw in the request must be stored as n&w<pw, that is, decoded once by the
  // XML reader.
  EXPECT_TRUE(sim.state().CheckPassword("anna", "n&w<pw"));
  // Call still logs in with the old default password, so 401 shows that the change took effect for
  // logins.
  EXPECT_EQ(Call(sim, "POST", kXmlRpcServlet, RpcCall("Imap.getSieveScriptList", {"anna"})).status, 401);

  // Faults: another user's password, an unknown method, a body that is no call.
  auto fault = [&](const std::string& body) {
    // Ben's login is used because anna's default password no longer works at this point.
    Answer a = Call(sim, "POST", kXmlRpcServlet, body, "ben");
    EXPECT_EQ(a.status, 200);
    TxmlParserMS p;
    auto r = p.Parse(a.body);
    // An ASSERT cannot be used in a lambda that returns a value, so a missing fault is recorded
    // here and the next line guards against a null root.
    EXPECT_TRUE(r && r->FindChild("fault")) << a.body;
    // The fault code is read by position, as the first member of the struct, not by its name.
    return r ? r->Find("fault/value/struct")->Child(1)->Find("value/int")->Text : std::string();
  };
  EXPECT_EQ(fault(RpcCall("Sys.changeCVUserPassword", {"anna", "x"})), "403");
  EXPECT_EQ(fault(RpcCall("Sys.nothing", {})), "-32601");
  EXPECT_EQ(fault("<not xml"), "-32700");
  // Ben's refused attempt must leave the password anna set before.
  EXPECT_TRUE(sim.state().CheckPassword("anna", "n&w<pw"));
}

TEST(Seed, BadSeedsAreRefusedWithTheirPlace) {
  cvtest::ServerState state;
  // Returns the error text, or "accepted" when the seed loads, so a wrongly accepted seed shows up
  // as a plain text mismatch. An exception of another type is not caught and fails the test.
  auto refused = [&](const std::string& json) {
    try {
      cvtest::LoadState(state, json);
    } catch (const cvtest::SeedError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_THAT(refused("{"), testing::StartsWith("not JSON"));
  // The message leads to the faulty value: the list, its index counted from 0, then the field.
  EXPECT_EQ(refused(R"({"folders": [{"parent": 77}]})"), "folders[0].parent: no folder 77");
  EXPECT_EQ(refused(R"({"objects": [{"folder": 5, "kind": "memo"}]})"), "objects[0].kind: unknown kind \"memo\"");
  EXPECT_EQ(refused(R"({"objects": [{"folder": 5, "fields": {"start_date": "tomorrow"}}]})"),
            "objects[0].fields.start_date: not a date: \"tomorrow\"");
  // The text has the form of a date, but 2026 is no leap year, so the calendar day itself must be
  // checked.
  EXPECT_EQ(cvtest::ParseUtc("2026-02-29"), std::nullopt);
  EXPECT_EQ(cvtest::ParseUtc("2026-01-05T09:00:00Z"), cvtest::kDefaultStart);
}

TEST(Seed, TheProgramServesASeedFile) {
  const std::filesystem::path program = std::filesystem::path(CVLINK_BINARY_DIR) / "tests" / "cvserver";
  // The program is a separate build target, so its absence skips the test rather than failing it.
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "cvserver is not built";
  // The program prints its address once the seed is loaded; a port of its
  // own choosing cannot be taken by another test meanwhile.
  cvtest::TempHome home;
  const std::filesystem::path log = home.dir() / "cvserver.log";
  cvtest::ChildProcess server({program.string(), "--port", "0", "--state", cvtest::DemoSeedFile().string()},
                              log.string());
  std::string address;
  // The log is opened anew at each try and read from its first line. Until the program has written
  // there, getline fails and the wait goes on.
  ASSERT_TRUE(cvtest::WaitUntil(
      [&] {
        std::ifstream in(log);
        return std::getline(in, address) && address.starts_with("http://");
      },
      std::chrono::seconds(10)));
  TURLInfo info;
  info.Server = address;
  info.Method = "PROPFIND";
  info.Path = "servlet/webdav.contacts";
  info.UserName = "carla";
  info.Password = "secret";
  TWininet client(info);
  TMemoryStream body(ItemPropfind(40)), response;
  // Carla's public folder is a calendar: the contacts servlet refuses it.
  EXPECT_EQ(client.Send(body, response), 409);
  // The path is changed after the first client was made, so a second client is built from the
  // updated info.
  info.Path = "servlet/webdav.calendar";
  TWininet calendar(info);
  TMemoryStream body2(ItemPropfind(40)), response2;
  EXPECT_EQ(calendar.Send(body2, response2), 207);
  EXPECT_NE(response2.Data().find("Summer party"), std::string::npos);
  // A seed that does not load ends the program with a message.
  EXPECT_EQ(cvtest::RunProgram({program.string(), "--state", "/nonexistent/seed.json"}), 1);
}

}  // namespace
