// A temporary file as a byte stream: an answer too large to hold in memory
// (an attachment's download, an item fetch answer) goes there first. The file is made 0600 in a
// 0700 folder of the data home and unlinked at once, so that nothing of it is
// left behind, whatever way the process ends.
//
// A stream made with a memory bound holds its bytes in memory as long as
// they fit within it, and makes its file only when a write or a new size
// passes it: the many small answers cost no file, a large one still goes to
// disk. Whoever reads it sees the same stream either way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/common/streams.h"

class TTempFileStream final : public TStream {
 public:
  // A new empty file in $CVLINK_HOME/tmp whose name starts with prefix;
  // nullptr when it cannot be made. With held_in_memory above 0, the file is
  // made only once the bytes pass that many (a write that cannot make it
  // writes nothing).
  static std::unique_ptr<TTempFileStream> Create(std::string_view prefix = "download", uint64_t held_in_memory = 0);
  ~TTempFileStream() override;
  TTempFileStream(const TTempFileStream&) = delete;
  TTempFileStream& operator=(const TTempFileStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  bool SetSize(int64_t size) override;

  // Whether the bytes are in the file (always, for a stream without a memory
  // bound).
  bool InFile() const { return fd_ >= 0; }

 private:
  TTempFileStream(int fd, std::string_view prefix, uint64_t held) : fd_(fd), prefix_(prefix), held_(held) {}
  // Makes the file and moves the bytes held so far into it, the position
  // kept; false when the file cannot be made or written.
  bool Spill();
  int fd_;
  std::string prefix_;
  uint64_t held_;
  TMemoryStream memory_;  // the bytes while there is no file
};
