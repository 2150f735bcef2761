/*
 * Sends WebDAV requests with TWininet to a local groupware server through a tinyproxy that demands
 * a name and password, in plain HTTP and through a TLS tunnel. The fixture fills in the request
 * settings, Send makes one PROPFIND with a fresh client, and the Via header in the server's log
 * tells whether a request passed the proxy. The default proxy and the extra CA file are
 * process-wide, so each test's fixture resets both when it is destroyed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/TWininet.h"
#include "platform/mapi/mapix.h"
#include "platform/inet/inet.h"
#include "server/groupware_server.h"
#include "support/test_ca.h"
#include "support/tinyproxy.h"

using cvtest::GroupwareServer;
using cvtest::HttpRequest;
using cvtest::HttpResponse;

namespace {

const std::string kAnswer = cvtest::Multistatus("<D:response><D:href>3</D:href></D:response>");

struct Settings {
  ~Settings() {
    cvplatform::inet::SetDefaultProxy("");
    cvplatform::inet::SetExtraCaFile("");
  }
};

class HttpProxy : public ::testing::Test {
 protected:
  HttpProxy() : proxy_("puser", "p-pass") {}

  // ProxyUrl is filled in even when use_proxy is false, so a direct request shows that the flag
  // decides and not the address.
  TURLInfo Record(const std::string& server, bool use_proxy, bool proxy_auth, const std::string& proxy_password) {
    TURLInfo info;
    info.Server = server;
    info.Method = "PROPFIND";
    info.Path = "servlet/webdav.folders";
    info.UserName = "user";
    info.Password = "secret";
    info.UseProxy = use_proxy;
    info.ProxyUrl = proxy_.Address();
    info.ProxyAuth = proxy_auth;
    info.ProxyUser = "puser";
    info.ProxyPassword = proxy_password;
    return info;
  }
  static void Answer(GroupwareServer& s) {
    s.Route("PROPFIND", cvtest::kFoldersServlet, [](const HttpRequest&) { return HttpResponse::Xml(207, kAnswer); });
  }

  // Members are destroyed in reverse order, so the proxy goes first and the process settings are
  // reset after it, even when an ASSERT ends the test early.
  Settings restore_;
  cvtest::TinyProxy proxy_;
};

int Send(const TURLInfo& info, TMemoryStream& response) {
  TWininet client(info);
  TMemoryStream body("<D:propfind xmlns:D=\"DAV:\"/>");
  return client.Send(body, response);
}

TEST_F(HttpProxy, CarriesRequestsWithItsCredentialsOnly) {
  GroupwareServer server;
  Answer(server);
  TMemoryStream response;
  EXPECT_EQ(Send(Record(server.BaseUrl(), true, true, "p-pass"), response), 207);
  EXPECT_EQ(response.Data(), kAnswer);
  auto log = server.Requests();
  ASSERT_EQ(log.size(), 2u);  // the server's challenge and the resend
  for (const auto& r : log) {
    EXPECT_TRUE(r.HasHeader("Via")) << "not through the proxy";
    // These credentials are meant for the proxy hop alone and must not be passed on to the server.
    EXPECT_FALSE(r.HasHeader("Proxy-Authorization"));
    EXPECT_EQ(r.body, "<D:propfind xmlns:D=\"DAV:\"/>");
  }
  // Only the last entry is checked for the user, since the first request is the one that was
  // challenged.
  EXPECT_EQ(log.back().user, "user");

  // Without its credentials, or with wrong ones, the proxy refuses (407 when
  // none came, 401 for wrong ones) and closes with a reset, as it never reads
  // the body; whether the refusal can still be read before the reset, or the
  // body was still going out, is up to timing (then a negative result).
  // Nothing reaches the server.
  server.ClearLog();
  struct Case {
    bool proxy_auth;
    const char* password;
  } refused[] = {{false, ""}, {true, "wrong"}};
  for (const auto& c : refused) {
    TMemoryStream refusal;
    EXPECT_THAT(Send(Record(server.BaseUrl(), true, c.proxy_auth, c.password), refusal),
                ::testing::AnyOf(407, 401, ::testing::Lt(0)))
        << c.password;
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(HttpProxy, AttachmentRequestMakesItsProxyTheProcessDefault) {
  GroupwareServer server;
  Answer(server);
  TMemoryStream response;
  EXPECT_EQ(Send(Record(server.BaseUrl(), false, false, ""), response), 207);  // direct
  EXPECT_FALSE(server.Requests().back().HasHeader("Via"));

  server.Route("GET", cvtest::kAttachmentsServlet, [](const HttpRequest&) { return HttpResponse::Text(200, "x"); });
  TURLInfo get = Record(server.BaseUrl(), true, true, "p-pass");
  get.Method = "GET";
  get.Path = "servlet/webdav.attachments";
  TWininet client(get);
  EXPECT_EQ(client.SendStream(static_cast<IStream*>(nullptr), response, 0, "a", "1", "calendar", "2"), 200);

  // Later clients opened without their own proxy use the process-wide one.
  server.ClearLog();
  // As in the direct request above, use_proxy is false; what changed is the process default. The
  // proxy still demands credentials, so the record supplies them.
  EXPECT_EQ(Send(Record(server.BaseUrl(), false, true, "p-pass"), response), 207);
  EXPECT_TRUE(server.Requests().back().HasHeader("Via"));
}

TEST_F(HttpProxy, TunnelsHttps) {
  cvtest::TestCa ca;
  // Set before the first request, because the server's certificate comes from this test's own CA.
  cvplatform::inet::SetExtraCaFile(ca.ca_file());
  GroupwareServer::Options tls;
  tls.https = true;
  auto cert = ca.Issue({"IP:127.0.0.1"});
  tls.cert_pem = cert.cert_pem;
  tls.key_pem = cert.key_pem;
  GroupwareServer server(tls);
  Answer(server);
  TMemoryStream response;
  EXPECT_EQ(Send(Record(server.BaseUrl(), true, true, "p-pass"), response), 207);
  // Exactly 407 here: the refusal answers a CONNECT, which carries no body, so there is no unread
  // body to cause a reset.
  EXPECT_EQ(Send(Record(server.BaseUrl(), true, false, ""), response), 407);
}

}  // namespace
