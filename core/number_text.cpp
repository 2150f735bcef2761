/*
 * Turns whole texts into numbers with std::from_chars, which neither skips blanks nor consults the
 * locale. The two parsers strip one leading plus, then accept a result only if the entire text was
 * consumed; ConvertItemInt32 turns their nullopt into an exception.
 */
#include "core/number_text.h"

#include <charconv>
#include <cmath>

namespace {

// Drops a leading "+" that is not followed by another sign (from_chars
// accepts only "-").
bool StripPlus(std::string_view& text) {
  if (text.empty() || text.front() != '+') return true;
  text.remove_prefix(1);
  // "+5" goes on as "5". Without the sign test "+-5" would be read as -5.
  return !text.empty() && text.front() != '-' && text.front() != '+';
}

}  // namespace

std::optional<int32_t> ParseItemInt32(std::string_view text) {
  if (!StripPlus(text) || text.empty()) return std::nullopt;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // "12x" stops at the x and fails the end test; "2147483648" sets ec as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseItemDouble(std::string_view text) {
  if (!StripPlus(text) || text.empty()) return std::nullopt;
  // Only digits, one ".", and an exponent: from_chars would also take "inf"
  // and "nan".
  for (char c : text)
    if (!(c >= '0' && c <= '9') && c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

int32_t ConvertItemInt32(const std::string& text) {
  auto value = ParseItemInt32(text);
  if (!value) throw EConvertError("'" + text + "' is not a valid integer value");
  return *value;
}

bool IsDecimalId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}
