// Strict readings of numbers in text, independent of the process's locale,
// for the values the server sends and the wrappers' setters.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Raised by a setter for text that is not a number of the field's kind; the
// setter has then written nothing.
class EConvertError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Strict decimal readings, independent of the process's locale: an optional
// sign, then digits (and for ParseItemDouble an optional fraction after "."
// and an exponent), nothing else; nullopt for anything else or a value out
// of range.
std::optional<int32_t> ParseItemInt32(std::string_view text);
std::optional<double> ParseItemDouble(std::string_view text);
// Whether an id is a decimal number: one or more ASCII digits and nothing
// else (no sign, no blanks). Ids read from the store or from an answer are
// checked with it before they are used.
bool IsDecimalId(std::string_view id);
// ParseItemInt32, or EConvertError ("'<text>' is not a valid integer value").
int32_t ConvertItemInt32(const std::string& text);
