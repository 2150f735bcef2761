/*
 * Stores a stream in memory up to a limit and moves it to an unnamed temporary file once it would
 * outgrow that. A negative fd_ marks the memory stage, and each operation branches on it. Spill
 * makes the move, which is one-way: cutting the stream later does not bring it back to memory.
 * With a limit of 0 the file is made at once.
 */
#include "platform/common/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/common/paths.h"

namespace {

// A new file in the data home's temporary folder, unlinked at once; -1 when
// it cannot be made.
int MakeFile(std::string_view prefix) {
  const std::filesystem::path dir = cvplatform::DataHome() / "tmp";
  if (!cvplatform::EnsurePrivateDir(dir)) return -1;
  std::string name = (dir / (std::string(prefix) + "-XXXXXX")).string();
  // The call writes the chosen name over the X characters, so name must be a modifiable string.
  // Once unlinked, the file lives only through its descriptor, and its space is freed when that
  // closes.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return -1;
  ::unlink(name.c_str());
  return fd;
}

int64_t WriteAll(int fd, const void* buffer, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    // One call may write only part of the data, so the loop goes on from done; a result below
    // count tells the caller of a failure.
    ssize_t n = ::write(fd, static_cast<const char*>(buffer) + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

}  // namespace

std::unique_ptr<TTempFileStream> TTempFileStream::Create(std::string_view prefix, uint64_t held_in_memory) {
  const int fd = held_in_memory > 0 ? -1 : MakeFile(prefix);
  if (held_in_memory == 0 && fd < 0) return nullptr;
  return std::unique_ptr<TTempFileStream>(new TTempFileStream(fd, prefix, held_in_memory));
}

TTempFileStream::~TTempFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

bool TTempFileStream::Spill() {
  const int fd = MakeFile(prefix_);
  if (fd < 0) return false;
  const std::string_view bytes = memory_.Memory();
  const auto size = static_cast<int64_t>(bytes.size());
  // The position is carried over because it need not be at the end of the bytes. fd_ and memory_
  // change only after both steps succeed, so a failed spill leaves the stream as it was.
  if (WriteAll(fd, bytes.data(), size) != size || ::lseek(fd, static_cast<off_t>(memory_.Position()), SEEK_SET) < 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  memory_ = TMemoryStream();
  return true;
}

int64_t TTempFileStream::Read(void* buffer, int64_t count) {
  if (fd_ < 0) return memory_.Read(buffer, count);
  if (count <= 0) return 0;
  ssize_t n;
  do {
    n = ::read(fd_, buffer, static_cast<size_t>(count));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? 0 : n;
}

int64_t TTempFileStream::Write(const void* buffer, int64_t count) {
  if (fd_ < 0) {
    if (count <= 0) return 0;
    // The end of this write decides: with a limit of 10 and the position at 8, 2 bytes stay in
    // memory and 3 cause a spill.
    if (static_cast<uint64_t>(memory_.Position()) + static_cast<uint64_t>(count) <= held_)
      return memory_.Write(buffer, count);
    if (!Spill()) return 0;
  }
  return WriteAll(fd_, buffer, count);
}

int64_t TTempFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (fd_ < 0) return memory_.Seek(offset, origin);
  const int whence = origin == TSeekOrigin::Beginning ? SEEK_SET : origin == TSeekOrigin::Current ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

bool TTempFileStream::SetSize(int64_t size) {
  if (size < 0) return false;
  if (fd_ < 0) {
    if (static_cast<uint64_t>(size) <= held_) return memory_.SetSize(size);
    if (!Spill()) return false;
  }
  // ftruncate leaves the file position alone and fills an extension with zeros, as SetSize
  // promises.
  return ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}
