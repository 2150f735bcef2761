// Conversions between the UTF-8 text of the system and the UTF-16 and wide
// forms that some stored formats and interfaces use. Ill-formed input
// (unpaired surrogates, broken UTF-8 sequences) becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cvplatform {

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);
// Wide characters are UTF-32 here.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// The longest start of a UTF-8 text that holds at most max_bytes bytes and
// does not end inside a character.
inline std::string_view Utf8Prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t n = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace cvplatform
