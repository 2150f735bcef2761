// A loopback server that answers every connection with hand-made bytes, for
// answers no well-behaved server sends: a body dripped byte by byte, an
// endless one, a length far beyond the body. Each connection runs the test's
// script on a thread of its own; the script writes with Send, which reports
// false once the client has gone or the server is stopping.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cvtest {

class RawHttpServer {
 public:
  class Connection {
   public:
    // Writes all of bytes; false when the client has closed or the server stops.
    bool Send(std::string_view bytes);
    // Sleeps up to ms; false when the server stops meanwhile.
    bool Pause(int ms);

   private:
    friend class RawHttpServer;
    Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    int fd_;
    const std::atomic<bool>& stopping_;
  };
  // Called once per connection after the request's header block was read.
  using Script = std::function<void(Connection&)>;

  explicit RawHttpServer(Script script);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;
  int Connections() const { return connections_.load(); }

 private:
  void Accept();

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
  std::thread acceptor_;
};

}  // namespace cvtest
