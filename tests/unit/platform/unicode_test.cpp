/*
 * Checks conversions between UTF-8, UTF-16 and wide strings for characters of one to four UTF-8
 * bytes.
 */
#include <gtest/gtest.h>

#include "platform/common/unicode.h"

namespace {

TEST(Unicode, ConvertsAllPlanesAndReplacesIllFormedInput) {
  const std::string text = "J\xC3\xB6rg \xE2\x82\xAC \xF0\x9F\x98\x80";  // Jörg € 😀
  const std::u16string units = u"J\u00f6rg \u20ac \U0001F600";
  EXPECT_EQ(cvplatform::Utf8ToUtf16(text), units);
  EXPECT_EQ(cvplatform::Utf16ToUtf8(units), text);
  EXPECT_EQ(cvplatform::Utf8ToWide(text), L"J\u00f6rg \u20ac \U0001F600");

  // A lone surrogate or a cut-off sequence becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(cvplatform::Utf16ToUtf8(std::u16string(1, char16_t{0xD83D})), "\xEF\xBF\xBD");
  EXPECT_EQ(cvplatform::Utf8ToUtf16("a\xC3"), u"a\uFFFD");
  EXPECT_EQ(cvplatform::Utf8ToWide(""), L"");
}

}  // namespace
