// Text helpers over property values: the hexadecimal form of binary values
// and the joined text of multi-valued strings.
#pragma once

#include <string>
#include <string_view>

#include "platform/mapi/mapi.h"

// Each byte, in order, as two upper-case hexadecimal digits, without
// separators; no bytes give the empty text. This is the entry-id text that
// keys the echo lists and compares folders and items.
std::string binary_to_hex_text(ULONG cb, const BYTE* bytes);
inline std::string binary_to_hex_text(const SBinary& value) { return binary_to_hex_text(value.cb, value.lpb); }
// The same of bytes held as text (an entry id kept by the engine).
inline std::string binary_to_hex_text(std::string_view bytes) {
  return binary_to_hex_text(static_cast<ULONG>(bytes.size()), reinterpret_cast<const BYTE*>(bytes.data()));
}

// Every value, in order, each followed by "; "; then blanks and control
// characters are trimmed from both ends and the final ";" is removed.
// No values give the empty text.
std::string mv_string_to_text(const SLPSTRArray& values);
