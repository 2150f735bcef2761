// Letter case of texts the way the settings hives treat it: ASCII letters
// only, every other byte (UTF-8 sequences included) compared as it is.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace cvplatform {

inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

inline std::string AsciiLowerCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), AsciiLower);
  return out;
}

inline bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace cvplatform
