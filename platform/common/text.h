// Small text helpers: letter case of texts the way the settings hives treat
// it (ASCII letters only, every other byte, UTF-8 sequences included,
// compared as it is), and the words of a command line.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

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

// The words of a command line: separated by blanks or tabs; double quotes
// keep blanks inside a word, and \" is a double quote inside a word.
inline std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string w;
  bool quoted = false, any = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      w += '"';
      any = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) words.push_back(w);
      w.clear();
      any = false;
    } else {
      w += c;
      any = true;
    }
  }
  if (any) words.push_back(w);
  return words;
}

}  // namespace cvplatform
