/*
 * Turns property values into text in memory alone: binary values become hexadecimal digits, string
 * arrays one joined line.
 */
#include "core/mapi/iMAPIUtils.h"

std::string binary_to_hex_text(ULONG cb, const BYTE* bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // A null pointer gives the empty text whatever cb says.
  if (!bytes) return text;
  text.reserve(size_t{cb} * 2);
  for (ULONG i = 0; i < cb; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

std::string mv_string_to_text(const SLPSTRArray& values) {
  std::string text;
  for (ULONG i = 0; values.lppszA && i < values.cValues; ++i) {
    // A null element adds no text but keeps its separator: "a", null, "b" build "a; ; b; " and end
    // as "a; ; b".
    if (values.lppszA[i]) text += values.lppszA[i];
    text += "; ";
  }
  // Blanks and control characters are trimmed from both ends, then the
  // separator's ";" that is now last goes.
  auto is_space = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  size_t begin = 0;
  while (begin < text.size() && is_space(text[begin])) ++begin;
  size_t end = text.size();
  while (end > begin && is_space(text[end - 1])) --end;
  text = text.substr(begin, end - begin);
  if (!text.empty()) text.pop_back();
  return text;
}
