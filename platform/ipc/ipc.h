// Window messages between processes of one user: the stand-in for finding a
// top-level window by its caption and sending it a WM_COPYDATA message.
// A "window" is a Unix-domain datagram socket named after its caption, in a
// folder only the user can enter ($XDG_RUNTIME_DIR/cvlink, else a 0700 folder
// of ours below the temporary folder). One datagram carries one message: the
// message number, dwData and the cbData bytes. Both sides check that the other
// runs as the same user.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cvplatform::ipc {

constexpr uint32_t WM_COPYDATA = 0x004A;
// Largest payload one message carries.
constexpr uint32_t kMaxPayload = 64 * 1024;
// The debug viewer's receive buffer holds 255 characters and a zero.
constexpr size_t kViewerLineMax = 255;

// The socket that stands for the window with this caption; nullopt when no
// private folder is available or the name would be too long.
std::optional<std::filesystem::path> WindowSocketPath(std::string_view caption);

struct Message {
  uint32_t msg = 0;
  uint32_t dwData = 0;
  std::string data;  // the cbData bytes
};

// The receiving side: a window with a caption.
class Window {
 public:
  // Takes the caption; nullptr when another live window holds it or the
  // socket cannot be made. A socket left behind by a dead window is replaced.
  static std::unique_ptr<Window> Create(std::string_view caption);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The next message from a process of this user, waiting at most timeout.
  // Messages from other users and malformed datagrams are dropped.
  std::optional<Message> Receive(std::chrono::milliseconds timeout);
  // For event loops: readable when a message may be waiting.
  int fd() const { return fd_; }

 private:
  Window(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

// The text of a WM_COPYDATA message as a window reads it into its receive
// buffer: the bytes up to the first zero byte, at most max_bytes of them, cut
// on a character boundary.
std::string CopyDataText(const Message& m, size_t max_bytes);

// Receives every message waiting at the window now and hands the text of
// each WM_COPYDATA message (CopyDataText) to fn, in the order they arrived.
// Other messages are dropped. Returns how many texts were handed on.
size_t DrainCopyData(Window& window, size_t max_bytes, const std::function<void(std::string)>& fn);

// The sending side: a window found by its caption.
class Target {
 public:
  // Finds the window once; nullptr when no window of this user has the caption.
  static std::unique_ptr<Target> Find(std::string_view caption);
  ~Target();
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Sends one message without ever raising SIGPIPE. When the receiver's queue
  // is full the call waits at most the send bound; after such a wait ran out,
  // later sends do not wait until one gets through again. False when the
  // message was not delivered (gone, full, too large).
  bool Send(uint32_t msg, uint32_t dwData, const void* data, uint32_t cbData);
  void SetSendBound(std::chrono::milliseconds bound) { bound_ = bound; }

 private:
  explicit Target(int fd) : fd_(fd) {}
  int fd_;
  std::chrono::milliseconds bound_{200};
  bool congested_ = false;
};

}  // namespace cvplatform::ipc
