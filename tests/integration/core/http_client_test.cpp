#include "core/TWininet.h"
#include "core/TxmlParserMS.h"
#include "platform/mapi/mapix.h"
#include "platform/mapi/streamadapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>
#include <string>

#include "platform/inet/inet.h"
#include "server/groupware_server.h"
#include "support/process.h"
#include "support/raw_http_server.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"

using cvtest::Fault;
using cvtest::FaultKind;
using cvtest::GroupwareServer;
using cvtest::HttpRequest;
using cvtest::HttpResponse;

namespace {

const std::string kAnswer = cvtest::Multistatus("<D:response><D:href>12</D:href></D:response>");

TURLInfo Record(const std::string& server, const std::string& method, const std::string& path,
                const std::string& password = "secret") {
  TURLInfo info;
  info.Server = server;
  info.Method = method;
  info.Path = path;
  info.UserName = "user";
  info.Password = password;
  return info;
}

int Send(const TURLInfo& info, const std::string& body, TMemoryStream& response) {
  TWininet client(info);
  TMemoryStream request(body);
  return client.Send(request, response);
}

Fault MakeFault(FaultKind kind, int status = 500) {
  Fault f;
  f.kind = kind;
  f.status = status;
  return f;
}

// Restores the transport's process-wide settings after a test.
struct InetSettings {
  ~InetSettings() {
    cvplatform::inet::SetExtraCaFile("");
    cvplatform::inet::SetStallTimeout(std::chrono::seconds(60));
    cvplatform::inet::SetRequestTimeLimit(std::chrono::seconds(600));
    cvplatform::inet::SetDefaultProxy("");
  }
};

std::string Propfind() {
  // More than one 8192-byte piece, with bytes beyond ASCII.
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<D:propfind xmlns:D=\"DAV:\" xmlns:cv=\"urn:corvane:cv\">";
  while (body.size() < 20000) body += "<D:prop><cv:title>K\xC3\xB6ln &amp; more</cv:title></D:prop>\r\n";
  return body + "</D:propfind>";
}

TEST(HttpClient, ChallengeLeadsToOneResendWithCredentialsAndTheSameBody) {
  GroupwareServer server;
  server.Route("PROPFIND", cvtest::kFoldersServlet, [](const HttpRequest&) { return HttpResponse::Xml(207, kAnswer); });
  const std::string body = Propfind();
  TMemoryStream response;
  EXPECT_EQ(Send(Record(server.BaseUrl(), "PROPFIND", "servlet/webdav.folders"), body, response), 207);
  EXPECT_EQ(response.Data(), kAnswer);  // the challenge's own body was drained, not kept

  auto log = server.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].HasHeader("Authorization"));
  EXPECT_EQ(log[1].Header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(log[1].user, "user");
  for (const auto& r : log) {
    EXPECT_EQ(r.method, "PROPFIND");
    EXPECT_EQ(r.target, "/servlet/webdav.folders");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
    for (const char* h : {"Expect", "Accept", "User-Agent", "Content-Type", "Depth", "Transfer-Encoding"})
      EXPECT_FALSE(r.HasHeader(h)) << h;
  }
}

TEST(HttpClient, SecondChallengeIsReturnedAs401) {
  GroupwareServer server;
  TMemoryStream response;
  EXPECT_EQ(Send(Record(server.BaseUrl(), "PROPFIND", "servlet/webdav.folders", "wrong"), "<a/>", response), 401);
  auto log = server.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].body, "<a/>");
}

TEST(HttpClient, CredentialsAServerAcceptedGoWithTheFirstAttemptOfItsLaterRequests) {
  GroupwareServer server, other;  // other: the same account on another port
  for (GroupwareServer* s : {&server, &other})
    s->Route("", cvtest::kFoldersServlet, [](const HttpRequest&) { return HttpResponse::Xml(207, kAnswer); });
  const std::string basic = "Basic dXNlcjpzZWNyZXQ=";
  TMemoryStream first, second;
  EXPECT_EQ(Send(Record(server.BaseUrl(), "PROPFIND", "servlet/webdav.folders"), "<a/>", first), 207);
  EXPECT_EQ(Send(Record(server.BaseUrl(), "PUT", "servlet/webdav.folders"), "<b/>", second), 207);
  EXPECT_EQ(second.Data(), kAnswer);
  auto log = server.Requests();
  ASSERT_EQ(log.size(), 3u);  // challenge, resend, then the later request at once
  EXPECT_FALSE(log[0].HasHeader("Authorization"));
  EXPECT_EQ(log[1].Header("Authorization"), basic);
  EXPECT_EQ(log[2].Header("Authorization"), basic);
  EXPECT_EQ(log[2].method, "PUT");
  EXPECT_EQ(log[2].body, "<b/>");

  // Anything but the same scheme, host, port, user and password goes without
  // them first.
  TURLInfo other_password = Record(server.BaseUrl(), "PUT", "servlet/webdav.folders", "guess");
  TURLInfo other_user = Record(server.BaseUrl(), "PUT", "servlet/webdav.folders");
  other_user.UserName = "someone";
  TURLInfo no_user = Record(server.BaseUrl(), "PUT", "servlet/webdav.folders");
  no_user.UserName = no_user.Password = "";
  struct Case {
    const char* name;
    TURLInfo info;
    GroupwareServer& target;
    int expected;
  } cases[] = {
      {"another password", other_password, server, 401},
      {"another user", other_user, server, 401},
      {"no credentials", no_user, server, 401},
      {"another port", Record(other.BaseUrl(), "PUT", "servlet/webdav.folders"), other, 207},
      {"another host name", Record(server.UrlFor("localhost"), "PUT", "servlet/webdav.folders"), server, 207},
  };
  for (const Case& c : cases) {
    const size_t before = c.target.RequestCount();
    TMemoryStream response;
    EXPECT_EQ(Send(c.info, "<c/>", response), c.expected) << c.name;
    log = c.target.Requests();
    ASSERT_EQ(log.size(), before + 2) << c.name;
    EXPECT_FALSE(log[before].HasHeader("Authorization")) << c.name;
  }
  // The refused guesses did not take the accepted credentials away.
  server.ClearLog();
  TMemoryStream third;
  EXPECT_EQ(Send(Record(server.BaseUrl(), "PROPFIND", "servlet/webdav.folders"), "<a/>", third), 207);
  log = server.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Header("Authorization"), basic);
}

TEST(HttpClient, RememberedCredentialsRefusedEndAfterOneResendAndAreForgotten) {
  GroupwareServer server;
  server.Route("", cvtest::kFoldersServlet, [](const HttpRequest&) { return HttpResponse::Xml(207, kAnswer); });
  TMemoryStream accepted;
  EXPECT_EQ(Send(Record(server.BaseUrl(), "PUT", "servlet/webdav.folders"), "<a/>", accepted), 207);
  // The password changes on the server.
  server.SetCredentials("user", "changed");
  server.ClearLog();
  TMemoryStream refused;
  EXPECT_EQ(Send(Record(server.BaseUrl(), "PUT", "servlet/webdav.folders"), "<b/>", refused), 401);
  auto log = server.Requests();
  ASSERT_EQ(log.size(), 2u);  // the remembered attempt and exactly one resend
  for (const auto& r : log) {
    EXPECT_TRUE(r.HasHeader("Authorization"));
    EXPECT_EQ(r.body, "<b/>");
  }
  // Forgotten: even with the old password valid again, the next request is
  // challenged first.
  server.SetCredentials("user", "secret");
  server.ClearLog();
  TMemoryStream again;
  EXPECT_EQ(Send(Record(server.BaseUrl(), "PUT", "servlet/webdav.folders"), "<c/>", again), 207);
  log = server.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].HasHeader("Authorization"));
}

TEST(HttpClient, AnswerWithoutChallengeIsTakenAtOnce) {
  GroupwareServer::Options open;
  open.user = "";  // no authentication
  GroupwareServer server(open);
  server.Route("", "/x/servlet/webdav.tasks", [](const HttpRequest& r) { return HttpResponse::Text(200, r.method); });
  TMemoryStream response;
  // The address ends in a folder with a closing slash: the path goes below it.
  EXPECT_EQ(Send(Record(server.BaseUrl() + "/x/", "DELETE", "servlet/webdav.tasks"), "", response), 200);
  EXPECT_EQ(response.Data(), "DELETE");
  auto log = server.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].HasHeader("Authorization"));  // nobody asked for it
  EXPECT_EQ(log[0].Header("Content-Length"), "0");   // an empty body announces 0
  EXPECT_EQ(log[0].body, "");
}

TEST(HttpClient, NeitherTheAddressNorTheEnvironmentAddsCredentialsOrProxies) {
  GroupwareServer::Options open;
  open.user = "";
  GroupwareServer server(open);
  server.Route("PROPFIND", cvtest::kFoldersServlet, [](const HttpRequest&) { return HttpResponse::Xml(207, kAnswer); });
  // A proxy that does not exist: a request that went there would fail.
  const std::string dead = "http://127.0.0.1:" + std::to_string(cvtest::FreeLoopbackPort());
  cvtest::ScopedEnv http_proxy("http_proxy", dead.c_str()), all_proxy("ALL_PROXY", dead.c_str());
  TMemoryStream response;
  std::string address = "http://someone:hidden@127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(Send(Record(address, "PROPFIND", "servlet/webdav.folders"), "<a/>", response), 207);
  auto log = server.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/servlet/webdav.folders");
  EXPECT_FALSE(log[0].HasHeader("Authorization"));
  EXPECT_FALSE(log[0].HasHeader("Via"));
}

TEST(HttpClient, SendStreamSendsItsHeaderLinesOnEveryAttempt) {
  struct Case {
    std::string filename, target_id, module, object_id;
    bool with_body;
  } cases[] = {
      {"", "42", "calendar", "", true},
      {"Bericht M\xC3\xA4rz.pdf", "7", "contacts", "991", true},
      {"", "8", "tasks", "5", false},
  };
  for (const auto& c : cases) {
    GroupwareServer server;
    server.Route("", cvtest::kAttachmentsServlet, [](const HttpRequest&) { return HttpResponse::Xml(207, kAnswer); });
    TURLInfo info = Record(server.BaseUrl(), c.with_body ? "PUT" : "GET", "servlet/webdav.attachments?x=1");
    const std::string data(30000, 'z');
    TMemoryStream body(data), response;
    TWininet client(info);
    int status = client.SendStream(c.with_body ? &body : nullptr, response, c.with_body ? 30000 : 0, c.filename,
                                   c.target_id, c.module, c.object_id);
    EXPECT_EQ(status, 207);
    auto log = server.Requests();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& r : log) {
      EXPECT_EQ(r.target, "/servlet/webdav.attachments?x=1");
      ASSERT_TRUE(r.HasHeader("filename"));
      EXPECT_EQ(r.Header("filename"), c.filename);
      EXPECT_EQ(r.Header("module"), c.module);
      EXPECT_EQ(r.Header("target_id"), c.target_id);
      EXPECT_EQ(r.HasHeader("object_id"), !c.object_id.empty());
      EXPECT_EQ(r.Header("object_id"), c.object_id);
      EXPECT_EQ(r.body, c.with_body ? data : "");
    }
  }
}

TEST(HttpClient, SendStreamReadsAComStream) {
  GroupwareServer server;
  server.Route("PUT", cvtest::kAttachmentsServlet, [](const HttpRequest&) { return HttpResponse::Xml(207, kAnswer); });
  std::string data(20000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  TMemoryStream attachment(data), response;
  ComPtr<IStream> stream = TStreamAdapter::Create(attachment);
  TWininet client(Record(server.BaseUrl(), "PUT", "servlet/webdav.attachments"));
  EXPECT_EQ(client.SendStream(stream.get(), response, static_cast<int64_t>(data.size()), "a.bin", "3", "tasks", ""), 207);
  auto log = server.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body, data);
  EXPECT_EQ(log[1].body, data);  // sought back to its start for the resend
}

TEST(HttpClient, HeaderValueWithLineBreakOrNulIsNotSent) {
  GroupwareServer server;
  const std::string bad[] = {"a\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3)};
  for (const auto& name : bad) {
    TMemoryStream body("x"), response;
    TWininet client(Record(server.BaseUrl(), "PUT", "servlet/webdav.attachments"));
    EXPECT_EQ(client.SendStream(&body, response, 1, name, "1", "calendar", ""), TWininet::NotSent);
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(HttpClient, BodyShorterThanAnnouncedRaises) {
  GroupwareServer server;
  TMemoryStream body("only ten!!"), response;
  TWininet client(Record(server.BaseUrl(), "PUT", "servlet/webdav.attachments"));
  try {
    client.SendStream(&body, response, 100, "f", "1", "calendar", "");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid http request: send_stream is empty.");
  }
}

TEST(HttpClient, ConnectionRefusedIsNotSent) {
  int port = cvtest::FreeLoopbackPort();
  TMemoryStream response;
  EXPECT_EQ(Send(Record("http://127.0.0.1:" + std::to_string(port), "PROPFIND", "servlet/webdav.folders"), "<a/>",
                 response),
            TWininet::NotSent);
  // An address that cannot be parsed is not sent either.
  EXPECT_EQ(Send(Record("http://[bad", "GET", "x"), "", response), TWininet::NotSent);
}

TEST(HttpClient, ServerFaults) {
  InetSettings restore;
  cvplatform::inet::SetStallTimeout(std::chrono::seconds(1));
  struct Case {
    const char* name;
    Fault fault;
    int expected;
  } cases[] = {
      {"status override", MakeFault(FaultKind::Status, 503), 503},
      {"cut after status line", MakeFault(FaultKind::Truncate, 207), TWininet::AnswerIncomplete},
      {"challenge cut after status line", MakeFault(FaultKind::Truncate, 401), TWininet::AuthAnswerNotRead},
      {"dropped connection", MakeFault(FaultKind::Drop), TWininet::AnswerIncomplete},
      {"stalled server", MakeFault(FaultKind::Stall), TWininet::AnswerIncomplete},
  };
  for (const auto& c : cases) {
    GroupwareServer server;
    server.Route("", cvtest::kFoldersServlet, [](const HttpRequest&) { return HttpResponse::Xml(207, kAnswer); });
    server.AddFault(c.fault);
    TMemoryStream response;
    EXPECT_EQ(Send(Record(server.BaseUrl(), "PROPFIND", "servlet/webdav.folders"), "<a/>", response), c.expected)
        << c.name;
    if (c.expected < 0) {
      EXPECT_EQ(response.Size(), 0) << c.name << ": nothing of a failed answer is kept";
    }
  }
}

// A hostile or broken server can neither hold a request for ever nor fill the
// memory: every such answer ends as a failure, and the response stream is
// left as it was before the request.
TEST(HttpClient, HostileAnswersAreBoundedAndLeaveNothingBehind) {
  InetSettings restore;
  cvplatform::inet::SetStallTimeout(std::chrono::seconds(1));
  cvplatform::inet::SetRequestTimeLimit(std::chrono::seconds(3));
  using Connection = cvtest::RawHttpServer::Connection;
  enum class Exchange { Xml, Download, Upload };
  const std::string head = "HTTP/1.1 207 Multi-Status\r\nContent-Type: text/xml\r\n";
  struct Case {
    const char* name;
    std::function<void(Connection&)> script;
    Exchange exchange;
    int expected;
  } cases[] = {
      {"body dripped at two bytes a second",
       [&](Connection& c) {
         if (!c.Send(head + "Content-Length: 100000\r\n\r\n")) return;
         while (c.Send("<a") && c.Pause(1000)) {
         }
       },
       Exchange::Xml, TWininet::AnswerIncomplete},
      {"status line dripped",
       [](Connection& c) {
         for (char ch : std::string("HTTP/1.1 207 Multi-Status\r\n"))
           if (!c.Send(std::string(1, ch)) || !c.Pause(500)) return;
       },
       Exchange::Xml, TWininet::AnswerIncomplete},
      {"steady trickle past the time limit",
       [&](Connection& c) {
         if (!c.Send(head + "Transfer-Encoding: chunked\r\n\r\n")) return;
         const std::string chunk = "800\r\n" + std::string(0x800, 'x') + "\r\n";
         while (c.Send(chunk) && c.Pause(300)) {
         }
       },
       Exchange::Xml, TWininet::AnswerIncomplete},
      {"endless body",
       [&](Connection& c) {
         if (!c.Send(head + "Connection: close\r\n\r\n")) return;
         const std::string block(1 << 16, 'x');
         while (c.Send(block)) {
         }
       },
       Exchange::Xml, TWininet::AnswerRefused},
      {"announced length beyond the answer limit",
       [&](Connection& c) { c.Send(head + "Content-Length: 67108865\r\n\r\n<a/>"); }, Exchange::Xml,
       TWininet::AnswerRefused},
      {"announced length beyond the download limit",
       [](Connection& c) { c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nxx"); }, Exchange::Download,
       TWininet::AnswerRefused},
      {"compressed body nobody asked for",
       [&](Connection& c) { c.Send(head + "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\n<a/>"); }, Exchange::Xml,
       TWininet::AnswerRefused},
      {"redirect with an endless body",
       [](Connection& c) {
         if (!c.Send("HTTP/1.1 302 Found\r\nLocation: /moved\r\nConnection: close\r\n\r\n")) return;
         const std::string block(1 << 16, 'x');
         while (c.Send(block)) {
         }
       },
       Exchange::Xml, TWininet::AnswerRefused},
      {"upload whose answer drips past the time limit",
       [&](Connection& c) {
         if (!c.Send(head + "Content-Length: 100000\r\n\r\n")) return;
         // 4 KB a second: enough for the stall rule, far too slow for the limit.
         while (c.Send(std::string(2000, 'x')) && c.Pause(500)) {
         }
       },
       Exchange::Upload, TWininet::AnswerIncomplete},
  };
  for (const Case& c : cases) {
    cvtest::RawHttpServer server(c.script);
    TMemoryStream response("kept");
    response.SetPosition(response.Size());
    const auto started = std::chrono::steady_clock::now();
    int result;
    if (c.exchange == Exchange::Download) {
      TWininet client(Record(server.BaseUrl(), "GET", "servlet/webdav.attachments"));
      result = client.SendStream(static_cast<TStream*>(nullptr), response, 0, "a", "1", "calendar", "2");
    } else if (c.exchange == Exchange::Upload) {
      TWininet client(Record(server.BaseUrl(), "PUT", "servlet/webdav.attachments"));
      TMemoryStream upload(std::string(100000, 'u'));
      result = client.SendStream(&upload, response, upload.Size(), "a", "1", "calendar", "2");
    } else {
      result = Send(Record(server.BaseUrl(), "PROPFIND", "servlet/webdav.folders"), "<a/>", response);
    }
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_EQ(response.Data(), "kept") << c.name;
    EXPECT_EQ(response.Position(), 4) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << c.name;
  }
}

// The stall rule alone, with the time limit far away: an answer that moves
// less than 1 KiB within the stall time ends soon after that time, for an
// upload as for any request.
TEST(HttpClient, AStalledTransferEndsByTheStallRuleLongBeforeTheTimeLimit) {
  InetSettings restore;
  cvplatform::inet::SetStallTimeout(std::chrono::seconds(1));
  cvplatform::inet::SetRequestTimeLimit(std::chrono::seconds(600));
  cvtest::RawHttpServer server([](cvtest::RawHttpServer::Connection& c) {
    if (!c.Send("HTTP/1.1 207 Multi-Status\r\nContent-Length: 100000\r\n\r\n")) return;
    while (c.Send("<") && c.Pause(200)) {
    }
  });
  for (const bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "request");
    TMemoryStream response;
    const auto started = std::chrono::steady_clock::now();
    int result;
    if (upload) {
      TWininet client(Record(server.BaseUrl(), "PUT", "servlet/webdav.attachments"));
      TMemoryStream body(std::string(100000, 'u'));
      result = client.SendStream(&body, response, body.Size(), "a", "1", "calendar", "2");
    } else {
      result = Send(Record(server.BaseUrl(), "PROPFIND", "servlet/webdav.folders"), "<a/>", response);
    }
    EXPECT_LT(result, 0);
    EXPECT_EQ(response.Size(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

TEST(HttpClient, MalformedAnswerGivesNoTree) {
  GroupwareServer server;
  Fault malformed;
  malformed.kind = FaultKind::Malformed;
  malformed.path = cvtest::kFoldersServlet;
  server.AddFault(malformed);
  TMemoryStream response;
  EXPECT_EQ(Send(Record(server.BaseUrl(), "PROPFIND", "servlet/webdav.folders"), "<a/>", response), 207);
  TxmlParserMS parser;
  std::string variant;
  TxmlParserMS::StreamToVariant(response, variant);
  EXPECT_FALSE(variant.empty());
  EXPECT_FALSE(parser.Parse(variant));
}

// A redirect is followed only on the same scheme, host and port: the verb,
// the body and the credentials go nowhere else.
TEST(HttpClient, RedirectIsFollowedOnlyToTheSameSchemeHostAndPort) {
  GroupwareServer::Options open;
  open.user = "";
  GroupwareServer other(open);
  other.Route("", "/moved", [](const HttpRequest&) { return HttpResponse::Xml(207, kAnswer); });
  GroupwareServer server;
  server.Route("", "/moved", [](const HttpRequest&) { return HttpResponse::Xml(207, kAnswer); });
  std::string target;
  server.Route("", cvtest::kFoldersServlet,
               [&](const HttpRequest&) { return HttpResponse{307, {{"Location", target}}, "moved"}; });
  const std::string own_host = server.BaseUrl();
  struct Case {
    std::string location;
    int expected;
    size_t requests_here, requests_there;
  } cases[] = {
      {own_host + "/moved", 207, 3, 0},  // challenge, resend, then the same host again
      // The credentials accepted go at once from now on, and never elsewhere.
      {"/moved", 207, 2, 0},
      {other.BaseUrl() + "/moved", 307, 1, 0},
      {"http://localhost:" + own_host.substr(own_host.rfind(':') + 1) + "/moved", 307, 1, 0},
  };
  for (const Case& c : cases) {
    target = c.location;
    server.ClearLog();
    TMemoryStream response;
    EXPECT_EQ(Send(Record(server.BaseUrl(), "PUT", "servlet/webdav.folders"), "<a/>", response), c.expected)
        << c.location;
    // The redirect's own body is never kept.
    EXPECT_EQ(response.Data(), c.expected == 207 ? kAnswer : "") << c.location;
    auto log = server.Requests();
    ASSERT_EQ(log.size(), c.requests_here) << c.location;
    if (c.expected == 207) {
      EXPECT_EQ(log.back().method, "PUT");
      EXPECT_EQ(log.back().body, "<a/>");
      EXPECT_TRUE(log.back().HasHeader("Authorization"));
    }
    EXPECT_EQ(other.RequestCount(), c.requests_there) << c.location;
  }
}

TEST(HttpClient, EachThreadKeepsItsConnectionBetweenRequests) {
  GroupwareServer server;
  server.Route("PROPFIND", cvtest::kFoldersServlet, [](const HttpRequest&) { return HttpResponse::Xml(207, kAnswer); });
  auto three_requests = [&] {
    for (int i = 0; i < 3; ++i) {
      TMemoryStream response;
      EXPECT_EQ(Send(Record(server.BaseUrl(), "PROPFIND", "servlet/webdav.folders"), "<a/>", response), 207);
      EXPECT_EQ(response.Data(), kAnswer);
    }
  };
  three_requests();
  EXPECT_EQ(server.RequestCount(), 4u);  // one challenge, then the credentials go at once
  EXPECT_EQ(server.ConnectionCount(), 1u);
  // Another thread has a connection of its own.
  std::thread(three_requests).join();
  EXPECT_EQ(server.ConnectionCount(), 2u);
  // A kept connection that breaks before the answer to a change is a failed
  // request: it is never sent again on a new connection behind the caller's back.
  server.Route("PROPPATCH", cvtest::kFoldersServlet, [](const HttpRequest&) { return HttpResponse::Xml(207, kAnswer); });
  Fault drop = MakeFault(FaultKind::Drop);
  drop.times = 1;
  server.AddFault(drop);
  const size_t before = server.RequestCount();
  TMemoryStream response;
  EXPECT_EQ(Send(Record(server.BaseUrl(), "PROPPATCH", "servlet/webdav.folders"), "<a/>", response),
            TWininet::AnswerIncomplete);
  EXPECT_EQ(server.RequestCount(), before + 1);
  EXPECT_EQ(response.Size(), 0);
  three_requests();  // and the next request goes out on a new one
}

TEST(HttpClientConcurrency, WorkersSendAtTheSameTimeEachWithItsOwnClient) {
  InetSettings restore;
  GroupwareServer server;
  server.Route("PROPFIND", cvtest::kFoldersServlet,
               [](const HttpRequest& r) { return HttpResponse::Xml(207, cvtest::Multistatus(r.body)); });
  std::atomic<int> ok{0};
  std::atomic<bool> done{false};
  // The process-wide proxy default is read by every client and written here.
  std::thread settings([&] {
    while (!done) cvplatform::inet::SetDefaultProxy(cvplatform::inet::DefaultProxy());
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 5; ++i) {
        std::string body = "<D:response><D:href>" + std::to_string(w * 100 + i) + "</D:href></D:response>";
        TMemoryStream response;
        if (Send(Record(server.BaseUrl(), "PROPFIND", "servlet/webdav.folders"), body, response) == 207 &&
            response.Data() == cvtest::Multistatus(body))
          ++ok;
      }
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  settings.join();
  EXPECT_EQ(ok, 20);
  // Each request went once with the credentials; those sent before any was
  // accepted were challenged first, the rest carried them at once.
  size_t with = 0, without = 0;
  for (const auto& r : server.Requests()) ++(r.HasHeader("Authorization") ? with : without);
  EXPECT_EQ(with, 20u);
  EXPECT_GE(without, 1u);
  EXPECT_LE(without, 20u);
}

class HttpsClient : public ::testing::Test {
 protected:
  GroupwareServer::Options Tls(const cvtest::CertAndKey& cert) {
    GroupwareServer::Options o;
    o.https = true;
    o.cert_pem = cert.cert_pem;
    o.key_pem = cert.key_pem;
    return o;
  }
  static void Answer(GroupwareServer& s) {
    s.Route("", cvtest::kFoldersServlet, [](const HttpRequest&) { return HttpResponse::Xml(207, kAnswer); });
  }
  InetSettings restore_;
  cvtest::TestCa ca_;
};

TEST_F(HttpsClient, ServerSignedByConfiguredCaIsAccepted) {
  GroupwareServer server(Tls(ca_.Issue({"DNS:localhost", "IP:127.0.0.1"})));
  Answer(server);
  TMemoryStream response;
  TURLInfo info = Record(server.UrlFor("localhost"), "PROPFIND", "servlet/webdav.folders");
  EXPECT_EQ(Send(info, "<a/>", response), TWininet::NotSent);  // not trusted before the CA is configured
  EXPECT_EQ(server.RequestCount(), 0u);

  cvplatform::inet::SetExtraCaFile(ca_.ca_file());
  EXPECT_EQ(Send(info, "<a/>", response), 207);
  EXPECT_EQ(Send(Record("HTTPS://127.0.0.1:" + std::to_string(server.port()), "PROPFIND", "servlet/webdav.folders"),
                 "<a/>", response),
            207);
}

TEST_F(HttpsClient, UntrustedOrWrongHostCertificateIsRefused) {
  cvplatform::inet::SetExtraCaFile(ca_.ca_file());
  const cvtest::CertAndKey certs[] = {ca_.SelfSigned({"DNS:localhost", "IP:127.0.0.1"}), ca_.Issue({"DNS:otherhost"})};
  for (const auto& cert : certs) {
    GroupwareServer server(Tls(cert));
    Answer(server);
    TMemoryStream response;
    EXPECT_EQ(Send(Record(server.BaseUrl(), "PROPFIND", "servlet/webdav.folders"), "<a/>", response),
              TWininet::NotSent);
    EXPECT_EQ(server.RequestCount(), 0u);
  }
}

TEST_F(HttpsClient, RedirectFromHttpsToHttpIsNotFollowed) {
  cvplatform::inet::SetExtraCaFile(ca_.ca_file());
  GroupwareServer plain;
  Answer(plain);
  GroupwareServer server(Tls(ca_.Issue({"IP:127.0.0.1"})));
  server.Route("", cvtest::kFoldersServlet, [&](const HttpRequest&) {
    return HttpResponse{302, {{"Location", plain.BaseUrl() + "/servlet/webdav.folders"}}, ""};
  });
  TMemoryStream response;
  EXPECT_EQ(Send(Record(server.BaseUrl(), "PROPFIND", "servlet/webdav.folders"), "<a/>", response), 302);
  EXPECT_EQ(plain.RequestCount(), 0u);
}

}  // namespace
