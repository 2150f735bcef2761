/*
 * Passes each conversion through an ICU UnicodeString, which holds UTF-16 and counts its length in
 * int32_t, so a text must stay below 2^31 units.
 */
#include "platform/common/unicode.h"

#include <unicode/unistr.h>

namespace cvplatform {

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  icu::UnicodeString(text.data(), static_cast<int32_t>(text.size())).toUTF8String(out);
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  return std::u16string(u.getBuffer(), static_cast<size_t>(u.length()));
}

std::wstring Utf8ToWide(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::wstring out;
  // A character beyond U+FFFF takes two UTF-16 units, so i moves by code point: U+1F600 advances
  // it by 2 and adds one wide character.
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out.push_back(static_cast<wchar_t>(u.char32At(i)));
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  icu::UnicodeString u;
  for (wchar_t c : text) {
    const auto cp = static_cast<uint32_t>(c);
    // 0xD800 or 0x110000 is no valid character and turns into U+FFFD.
    u.append(static_cast<UChar32>(cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : cp));
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace cvplatform
