/*
 * Passes messages between processes of one user over Unix datagram sockets whose paths are worked
 * out from captions. Window::Create and Target::Find both go through WindowSocketPath, so equal
 * captions meet at the same path as long as both processes see the same environment. Send packs a
 * header and the payload into one datagram; Receive checks the sender's credentials and the length
 * before unpacking it. DrainCopyData loops over Receive without waiting and trims each text with
 * CopyDataText.
 */
#include "platform/ipc/ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace cvplatform::ipc {
namespace {

// Three 4-byte fields at offsets 0, 4 and 8: msg, dwData and the payload length.
constexpr size_t kHeader = 12;

// A folder only this user can enter: owned by us, no access for others,
// not a symbolic link.
bool IsPrivateDir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::optional<std::filesystem::path> SocketDir() {
  std::filesystem::path base;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && IsPrivateDir(run)) {
    base = std::filesystem::path(run) / "cvlink";
  } else {
    base = std::filesystem::temp_directory_path() / ("cvlink-" + std::to_string(::geteuid()));
  }
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // mkdir's EEXIST is accepted whatever the name turns out to be, so the result is checked before
  // use: a file, a link or another user's folder ends in nullopt.
  if (!IsPrivateDir(base)) return std::nullopt;
  return base;
}

// The caption as a file name: letters, digits, '-', '.' and '_' stay, every
// other byte becomes %XX.
std::string EncodeCaption(std::string_view caption) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "win-";
  for (unsigned char c : caption) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += static_cast<char>(c);
    } else {
      // '%' itself is encoded too, so two captions never share a name, and '/' cannot start a new
      // path component. A space, 0x20, gives hex[2] and hex[0], so "a b" becomes "win-a%20b".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool FillAddress(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The size must stay below the array's, so that a zeroed byte still ends the path.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

// Host byte order is enough because both ends run on one machine.
void PutU32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t GetU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

std::optional<std::filesystem::path> WindowSocketPath(std::string_view caption) {
  auto dir = SocketDir();
  if (!dir) return std::nullopt;
  auto path = *dir / EncodeCaption(caption);
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return std::nullopt;
  return path;
}

std::unique_ptr<Window> Window::Create(std::string_view caption) {
  auto path = WindowSocketPath(caption);
  if (!path) return nullptr;
  sockaddr_un addr;
  FillAddress(*path, addr);
  // A window that still answers keeps its caption.
  if (Target::Find(caption)) return nullptr;
  ::unlink(path->c_str());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  int on = 1;
  // SO_PASSCRED is set before bind gives the socket its name, so datagrams arriving by that name
  // carry the credentials Receive asks for.
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path->c_str(), 0600) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<Window>(new Window(fd, *path));
}

Window::~Window() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<Message> Window::Receive(std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so dropped datagrams and interrupted waits do not extend
  // the timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<char> buf(kHeader + kMaxPayload);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // Clamped at 0 because a negative timeout makes poll wait forever; a datagram already queued
    // is still picked up at 0.
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;

    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    bool same_user = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        same_user = cred.uid == ::geteuid();
      }
    }
    if (!same_user || (mh.msg_flags & MSG_TRUNC) || n < static_cast<ssize_t>(kHeader)) continue;
    uint32_t cb = GetU32(buf.data() + 8);
    // The stated length must match exactly: a 17-byte datagram has to say 5.
    if (cb != static_cast<size_t>(n) - kHeader) continue;
    Message m;
    m.msg = GetU32(buf.data());
    m.dwData = GetU32(buf.data() + 4);
    m.data.assign(buf.data() + kHeader, cb);
    return m;
  }
}

std::unique_ptr<Target> Target::Find(std::string_view caption) {
  auto path = WindowSocketPath(caption);
  if (!path) return nullptr;
  // Only a socket of this user counts; the folder is ours alone.
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return nullptr;
  sockaddr_un addr;
  FillAddress(*path, addr);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // Connecting fails when the path is left over from a closed socket, which is how Create tells a
  // dead window from a live one.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<Target>(new Target(fd));
}

Target::~Target() { ::close(fd_); }

bool Target::Send(uint32_t msg, uint32_t dwData, const void* data, uint32_t cbData) {
  if (cbData > kMaxPayload || (cbData && !data)) return false;
  std::vector<char> buf(kHeader + cbData);
  PutU32(buf.data(), msg);
  PutU32(buf.data() + 4, dwData);
  PutU32(buf.data() + 8, cbData);
  if (cbData) std::memcpy(buf.data() + kHeader, data, cbData);

  auto deadline = std::chrono::steady_clock::now() + bound_;
  for (;;) {
    ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(buf.size())) {
      congested_ = false;
      return true;
    }
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return false;
    if (congested_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Remembered until a send succeeds, so a stuck receiver costs the caller the bound once
      // rather than on each message.
      congested_ = true;
      return false;
    }
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

std::string CopyDataText(const Message& m, size_t max_bytes) {
  std::string text = m.data.substr(0, m.data.find('\0'));
  if (text.size() > max_bytes) {
    // text[cut] exists because the text is longer than max_bytes. With "aé" (61 C3 A9) and a limit
    // of 2, text[2] is A9, so cut drops to 1 and "a" remains.
    size_t cut = max_bytes;
    // Step back over continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

size_t DrainCopyData(Window& window, size_t max_bytes, const std::function<void(std::string)>& fn) {
  size_t handed = 0;
  // With a zero timeout Receive returns nullopt once the queue is empty. Messages that arrive
  // while fn runs are picked up too.
  while (auto m = window.Receive(std::chrono::milliseconds(0))) {
    if (m->msg != WM_COPYDATA) continue;
    fn(CopyDataText(*m, max_bytes));
    ++handed;
  }
  return handed;
}

}  // namespace cvplatform::ipc
