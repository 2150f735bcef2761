/*
 * Accepts loopback connections on one thread and gives each its own thread, which reads the
 * request head and then runs the script. All waiting is done in short polls or sleeps, so that the
 * threads keep looking at the shared stopping_ flag. The destructor sets that flag and joins the
 * threads before it closes any socket.
 */
#include "support/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace cvtest {

bool RawHttpServer::Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping_) return false;
    pollfd p{fd_, POLLOUT, 0};
    // Nothing is sent until there is room; the time limit brings the loop back to the stopping_
    // check while the client is not reading.
    if (poll(&p, 1, 100) <= 0) continue;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawHttpServer::Connection::Pause(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !stopping_;
}

RawHttpServer::RawHttpServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("RawHttpServer: no loopback socket");
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket at once.
  acceptor_ = std::thread([this] { Accept(); });
}

RawHttpServer::~RawHttpServer() {
  stopping_ = true;
  // Once the acceptor has ended, no thread or descriptor can be added, so the lists are complete.
  // Descriptors are closed only after the joins, or a running script could write to a number
  // already reused.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

std::string RawHttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawHttpServer::Accept() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counts accepted connections, including those that close before sending a full head.
    ++connections_;
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      // The request's header block (a body, if any, is left unread).
      std::string head;
      char buf[4096];
      // Searches all that has arrived so far, so a blank line split between two reads is still
      // found.
      while (!stopping_ && head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // The client left before its head was complete, so the script is not run.
        if (n <= 0) return;
        head.append(buf, static_cast<size_t>(n));
      }
      Connection c(fd, stopping_);
      // The shutdown that follows lets the client see the end of the answer right away, though the
      // descriptor stays open until the destructor.
      if (!stopping_) script_(c);
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

}  // namespace cvtest
