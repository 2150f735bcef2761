// A temporary file as a byte stream: an answer too large to hold in memory
// (an attachment's download, an item fetch answer) goes there first. The file is made 0600 in a
// 0700 folder of the data home and unlinked at once, so that nothing of it is
// left behind, whatever way the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/common/streams.h"

class TTempFileStream final : public TStream {
 public:
  // A new empty file in $CVLINK_HOME/tmp whose name starts with prefix;
  // nullptr when it cannot be made.
  static std::unique_ptr<TTempFileStream> Create(std::string_view prefix = "download");
  ~TTempFileStream() override;
  TTempFileStream(const TTempFileStream&) = delete;
  TTempFileStream& operator=(const TTempFileStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  bool SetSize(int64_t size) override;

 private:
  explicit TTempFileStream(int fd) : fd_(fd) {}
  int fd_;
};
