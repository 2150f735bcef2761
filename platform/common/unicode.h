// Conversions between the UTF-8 text of the system and the UTF-16 and wide
// forms that some stored formats and interfaces use. Ill-formed input
// (unpaired surrogates, broken UTF-8 sequences) becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace cvplatform {

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);
// Wide characters are UTF-32 here.
std::wstring Utf8ToWide(std::string_view text);

}  // namespace cvplatform
