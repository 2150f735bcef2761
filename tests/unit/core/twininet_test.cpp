#include "core/TWininet.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(HttpClientAddress, ParseUrlCompletesTheRecord) {
  struct Case {
    const char* address;
    const char* host;
    uint16_t port;
    const char* url_path;
    bool secure;
  } cases[] = {
      {"groupware.example", "groupware.example", 80, "/", false},
      {"HTTPS://groupware.example", "groupware.example", 443, "/", true},
      {"hTtPs://groupware.example:8443/dav/", "groupware.example", 8443, "/dav/", true},
      {"http://groupware.example/dav", "groupware.example", 80, "/dav", false},
      {"http://groupware.example/a/./b/../c/", "groupware.example", 80, "/a/c/", false},
      {"http://someone:secret@groupware.example/", "groupware.example", 80, "/", false},
      {"http://groupware.example/my dir/", "groupware.example", 80, "/my%20dir/", false},
      {"127.0.0.1:8080", "127.0.0.1", 8080, "/", false},
  };
  for (const auto& c : cases) {
    TURLInfo info;
    info.Server = c.address;
    info.ChunkSize = 5;
    ASSERT_TRUE(TWininet::ParseUrl(info)) << c.address;
    EXPECT_EQ(info.Server, c.host) << c.address;
    EXPECT_EQ(info.Port, c.port) << c.address;
    EXPECT_EQ(info.UrlPath, c.url_path) << c.address;
    EXPECT_EQ(info.Secure, c.secure) << c.address;
    EXPECT_EQ(info.ChunkSize, 8192);
    EXPECT_EQ(info.BufferSize, 8192);
  }
  for (const char* bad : {"", "http://", "http://[::1", "http://host:99999/"}) {
    TURLInfo info;
    info.Server = bad;
    EXPECT_FALSE(TWininet::ParseUrl(info)) << bad;
  }
}

TEST(HttpClientAddress, ClientWorksOnItsOwnCopy) {
  TURLInfo info;
  info.Server = "https://groupware.example/dav/";
  info.Password = "secret";
  TWininet client(info);
  EXPECT_EQ(info.Server, "https://groupware.example/dav/");
  EXPECT_EQ(info.UrlPath, "");
  EXPECT_EQ(client.Info().Server, "groupware.example");
  EXPECT_NE(client.Info().Session, nullptr);
}

TEST(HttpClientAddress, RefusedProxyCredentialRaisesBeforeAnythingIsSent) {
  struct Case {
    std::string user, password, message;
  } cases[] = {
      {std::string("p\0x", 3), "pw", "invalid InternetSetOption (INTERNET_OPTION_PROXY_USERNAME) request: ERROR:43"},
      {"p", std::string("pw\0", 3), "invalid InternetSetOption (INTERNET_OPTION_PROXY_PASSWORD) request: ERROR:43"},
  };
  for (const auto& c : cases) {
    TURLInfo info;
    info.Server = "http://127.0.0.1:9";
    info.Method = "GET";
    info.UseProxy = true;
    info.ProxyUrl = "127.0.0.1:9";
    info.ProxyAuth = true;
    info.ProxyUser = c.user;
    info.ProxyPassword = c.password;
    TWininet client(info);
    TMemoryStream body, response;
    try {
      client.Send(body, response);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(UrlEncode, EscapesExactlyTheListedBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a b", "a%20b"},
      {"1+1", "1%2B1"},
      {"100%", "100%25"},
      {"\xE4", "%E4"},
      {"\t", "%09"},
      {"#*<>", "%23%2A%3C%3E"},
      {std::string("\0\x1F\x7F", 3), std::string("%00%1F\x7F", 7)},
      {"Az09./?=&:;@!$'()-_~,", "Az09./?=&:;@!$'()-_~,"},
      {"R\xC3\xA9sum\xC3\xA9.pdf", "R%C3%A9sum%C3%A9.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_encode(c.in), c.out);
}

}  // namespace
