#include "platform/protect/protect.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "platform/common/diag.h"
#include "platform/common/paths.h"

namespace cvplatform::protect {

namespace {

constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL;

// The key in memory; wiped when it goes out of scope.
struct SecretKey {
  std::array<unsigned char, kKeyBytes> bytes{};
  SecretKey() = default;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Closes a file descriptor on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool ReadAll(int fd, unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const unsigned char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

enum class LoadResult { Loaded, Missing, Refused };

// Reads the key file, accepting it only when it is a regular file of the right
// size, owned by this user and closed to everybody else; *seen is what fstat
// found.
LoadResult LoadKey(const std::filesystem::path& file, SecretKey& key, struct stat* seen) {
  Fd f(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) return errno == ENOENT ? LoadResult::Missing : LoadResult::Refused;
  struct stat& st = *seen;
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(kKeyBytes))
    return LoadResult::Refused;
  return ReadAll(f.fd, key.bytes.data(), kKeyBytes) ? LoadResult::Loaded : LoadResult::Refused;
}

// Writes a fresh key into a private temporary file and links it into place, so
// that a reader never sees a half-written key and concurrent creators agree on
// one key (the first link wins).
bool CreateKey(const std::filesystem::path& file) {
  if (!EnsurePrivateDir(file.parent_path())) return false;
  std::string temp = (file.parent_path() / "key-XXXXXX").string();
  Fd f(::mkstemp(temp.data()));  // mode 0600
  if (f.fd < 0) return false;
  SecretKey fresh;
  randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
  bool ok = ::fchmod(f.fd, 0600) == 0 && WriteAll(f.fd, fresh.bytes.data(), kKeyBytes) && ::fsync(f.fd) == 0;
  if (ok && ::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(temp.c_str());
  return ok;
}

// The key as read last, with what its file looked like then: the file is read
// once per process and afterwards only looked at (one stat), so that a
// replaced, removed or opened-up key file is still noticed.
struct LoadedKey {
  std::mutex mu;
  std::string file;
  struct stat st {};
  SecretKey key;
  bool valid = false;
};

LoadedKey& TheLoadedKey() {
  static LoadedKey& k = *new LoadedKey;  // never destroyed: values are read until the process ends
  return k;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool GetKey(SecretKey& key, bool create) {
  if (!SodiumReady()) return false;
  const auto file = KeyFile();
  LoadedKey& loaded = TheLoadedKey();
  std::lock_guard lock(loaded.mu);
  struct stat now {};
  if (loaded.valid && loaded.file == file.native() && ::lstat(file.c_str(), &now) == 0 && SameFile(now, loaded.st)) {
    key.bytes = loaded.key.bytes;
    return true;
  }
  loaded.valid = false;
  LoadResult r = LoadKey(file, key, &now);
  if (r == LoadResult::Missing && create && CreateKey(file)) r = LoadKey(file, key, &now);
  if (r == LoadResult::Refused)
    Diagnostic("protect: key file " + file.string() + " is not a private file of this user; not used");
  if (r != LoadResult::Loaded) return false;
  loaded.file = file.native();
  loaded.st = now;
  loaded.key.bytes = key.bytes;
  loaded.valid = true;
  return true;
}

std::optional<std::string> Failed(std::string_view name, std::string_view why) {
  std::string line = "protect: value \"";
  line.append(name).append("\" cannot be unprotected (").append(why).append(")");
  Diagnostic(line);
  return std::nullopt;
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::filesystem::path KeyFile() { return DataHome() / "protect" / "user.key"; }

bool is_protected(std::string_view text) { return text.starts_with(kMarker); }

std::optional<std::string> protect(std::string_view name, std::string_view clear) {
  SecretKey key;
  if (!GetKey(key, true)) {
    Diagnostic("protect: no usable key; value \"" + std::string(name) + "\" not protected");
    return std::nullopt;
  }
  std::vector<unsigned char> sealed(kNonceBytes + clear.size() + kTagBytes);
  randombytes_buf(sealed.data(), kNonceBytes);
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + kNonceBytes, &sealed_len, Bytes(clear), clear.size(),
                                             Bytes(name), name.size(), nullptr, sealed.data(), key.bytes.data());
  const size_t total = kNonceBytes + static_cast<size_t>(sealed_len);
  std::string out(kMarker);
  std::string b64(sodium_base64_ENCODED_LEN(total, kBase64), '\0');
  sodium_bin2base64(b64.data(), b64.size(), sealed.data(), total, kBase64);
  b64.resize(b64.size() - 1);  // the terminating zero
  return out + b64;
}

std::optional<std::string> unprotect(std::string_view name, std::string_view text) {
  if (!is_protected(text)) return Failed(name, "not in protected form");
  const std::string_view b64 = text.substr(kMarker.size());
  std::vector<unsigned char> sealed(b64.size() / 4 * 3 + 3);
  size_t sealed_len = 0;
  if (sodium_base642bin(sealed.data(), sealed.size(), b64.data(), b64.size(), nullptr, &sealed_len, nullptr,
                        kBase64) != 0 ||
      sealed_len < kNonceBytes + kTagBytes)
    return Failed(name, "damaged");
  SecretKey key;
  if (!GetKey(key, false)) return Failed(name, "no usable key");
  std::string clear(sealed_len - kNonceBytes - kTagBytes, '\0');
  unsigned long long clear_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(clear.data()), &clear_len, nullptr,
                                                 sealed.data() + kNonceBytes, sealed_len - kNonceBytes, Bytes(name),
                                                 name.size(), sealed.data(), key.bytes.data()) != 0)
    return Failed(name, "made with another key or for another value, or damaged");
  clear.resize(static_cast<size_t>(clear_len));
  return clear;
}

}  // namespace cvplatform::protect
