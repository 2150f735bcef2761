// The request record: where the server is, which path and verb, the server
// credentials and the proxy settings. Kept apart from the process-wide state
// so that the HTTP client needs nothing else of it.
#pragma once

#include <cstdint>
#include <string>

// Handle of the HTTP transport; only used inside a client's own copy.
using HINTERNET = void*;

// Copied by value; a copy is independent.
struct TURLInfo {
  std::string Server;    // base address (setting "cvip"); bare host name in the client's copy
  std::string Path;      // request path, appended to UrlPath without a separator
  std::string UrlPath;   // URL path of the parsed server address (set by the client)
  std::string Method;    // HTTP verb
  std::string Password;
  std::string UserName;
  int32_t ChunkSize = 0;   // size of the pieces the body is sent in (client: 8192)
  int32_t BufferSize = 0;  // size of the answer read buffer (client: 8192)
  std::string ProxyUrl;
  std::string ProxyUser;
  std::string ProxyPassword;
  bool UseProxy = false;
  bool ProxyAuth = false;
  uint16_t Port = 0;       // set by the client
  bool Secure = false;     // https; set by the client
  HINTERNET Session = nullptr;
  HINTERNET Connection = nullptr;
  HINTERNET Request = nullptr;
};
