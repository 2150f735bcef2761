// Translation catalogues are files read from disk: no input may crash the
// reader or make it read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/i18n/i18n.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto cat = cvplatform::i18n::MoCatalog::Parse(bytes)) {
    cat->Find("Credentials");
    cat->Find(bytes.substr(0, 16));
  }
  return 0;
}
