// The simulated server's own machinery, as the client sees it: routes,
// scripted answers, faults that run out, the request log.
#include "server/groupware_server.h"

#include <gtest/gtest.h>

#include <string>

#include "core/TWininet.h"

using cvtest::Fault;
using cvtest::FaultKind;
using cvtest::GroupwareServer;
using cvtest::HttpRequest;
using cvtest::HttpResponse;

namespace {

// Options shared by the tests that start a server; any field not set here keeps its default.
GroupwareServer::Options Open() {
  GroupwareServer::Options o;
  o.user = "";  // one request per call, no challenge
  return o;
}

// Status and body of one exchange, so a test can check either from a single call.
struct Answer {
  int status;
  std::string body;
};

// Sends one request through the real client and waits for its answer. Each call builds a new
// TWininet, so nothing held in a client object carries over between calls. The path is given
// without a leading slash; the server sees it with one.
Answer Call(const GroupwareServer& server, const std::string& method, const std::string& path,
            const std::string& body = "") {
  TURLInfo info;
  info.Server = server.BaseUrl();
  info.Method = method;
  info.Path = path;
  TWininet client(info);
  TMemoryStream request(body), response;
  int status = client.Send(request, response);
  return {status, response.Data()};
}

// Scripted answers are queued per path and used up in order whatever the verb: "one" goes to a
// PROPFIND, "two" to a PROPPATCH. They win although both routes were registered before them.
TEST(GroupwareServer, ScriptedAnswersComeFirstThenTheRoute) {
  GroupwareServer server(Open());
  server.Route("PROPFIND", cvtest::kContactsServlet, [](const HttpRequest&) { return HttpResponse::Text(207, "route"); });
  server.Route("", cvtest::kContactsServlet, [](const HttpRequest& r) { return HttpResponse::Text(200, r.method); });
  server.Script(cvtest::kContactsServlet, HttpResponse::Text(500, "one"));
  server.Script(cvtest::kContactsServlet, HttpResponse::Xml(207, "two"));

  EXPECT_EQ(Call(server, "PROPFIND", "servlet/webdav.contacts").body, "one");
  EXPECT_EQ(Call(server, "PROPPATCH", "servlet/webdav.contacts").body, "two");
  auto third = Call(server, "PROPFIND", "servlet/webdav.contacts");
  // Status and body together tell the routes apart: the any-verb route would have answered 200
  // with "PROPFIND".
  EXPECT_EQ(third.status, 207);
  EXPECT_EQ(third.body, "route");
  EXPECT_EQ(Call(server, "DELETE", "servlet/webdav.contacts").body, "DELETE");  // the any-verb route
  EXPECT_EQ(Call(server, "PROPFIND", "servlet/webdav.nothing").status, 404);
}

TEST(GroupwareServer, FaultsRunOutAfterTheirCount) {
  GroupwareServer server(Open());
  server.Route("", cvtest::kTasksServlet, [](const HttpRequest&) { return HttpResponse::Text(207, "ok"); });
  Fault f;
  f.kind = FaultKind::Status;
  f.status = 503;
  f.method = "PROPPATCH";
  f.times = 2;
  server.AddFault(f);
  // A request the fault does not match must not use up its count: it stays at 2 here, falls to 0
  // over the next two calls, and the last PROPPATCH reaches the route.
  EXPECT_EQ(Call(server, "PROPFIND", "servlet/webdav.tasks").status, 207);  // other verb
  EXPECT_EQ(Call(server, "PROPPATCH", "servlet/webdav.tasks").status, 503);
  EXPECT_EQ(Call(server, "PROPPATCH", "servlet/webdav.tasks").status, 503);
  EXPECT_EQ(Call(server, "PROPPATCH", "servlet/webdav.tasks").status, 207);
}

TEST(GroupwareServer, LogKeepsTheRawTargetHeadersAndBody) {
  GroupwareServer server(Open());
  server.Route("PUT", cvtest::kAttachmentsServlet, [](const HttpRequest& r) {
    return HttpResponse::Text(200, r.Arg("name").value_or("?") + "|" + r.Arg("module").value_or("-") + "|" +
                                       (r.Arg("missing") ? "present" : "absent"));
  });
  // Only the value is encoded; the "&" must stay literal to separate the two arguments.
  const std::string path = "servlet/webdav.attachments?name=" + url_encode("a b+c%.txt") + "&module=calendar";
  // The explicit length keeps the leading zero byte, which would otherwise end the string: 3 raw
  // bytes plus 6 characters make 9.
  const std::string body("\x00\x01\xFF<xml/>", 9);
  auto answer = Call(server, "PUT", path, body);
  EXPECT_EQ(answer.body, "a b+c%.txt|calendar|absent");
  auto log = server.Requests();
  // Stops the test here if the count is wrong, since the checks below index log[0].
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/servlet/webdav.attachments?name=a%20b%2Bc%25.txt&module=calendar");
  EXPECT_EQ(log[0].path, "/servlet/webdav.attachments");
  EXPECT_EQ(log[0].body, body);
  EXPECT_EQ(log[0].Header("content-length"), "9");
  EXPECT_EQ(log[0].Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  server.ClearLog();
  EXPECT_EQ(server.RequestCount(), 0u);
}

// Compares the whole text, so the line break after the XML declaration and the order of the
// namespaces count too. The fragment passed in must come out as markup, unescaped.
TEST(GroupwareServer, MultistatusUsesTheSharedPrefixesAndNamespace) {
  EXPECT_EQ(cvtest::Multistatus("<D:response><D:href>5</D:href></D:response>"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<D:multistatus xmlns:D=\"DAV:\" xmlns:cv=\"urn:corvane:cv\">"
            "<D:response><D:href>5</D:href></D:response></D:multistatus>");
}

}  // namespace
