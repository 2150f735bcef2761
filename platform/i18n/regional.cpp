#include "platform/i18n/regional.h"

#include <unicode/datefmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace cvplatform::i18n {

std::string RegionalLocale() {
  std::string name;
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      name = v;
      break;
    }
  }
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return "en_US";
  return name;
}

std::string FormatShortDateLongTime(const std::tm& local) {
  // The wall-clock fields are formatted as a UTC instant, so that no zone
  // rule of the formatter moves them.
  std::tm fields = local;
  const double instant = static_cast<double>(timegm(&fields)) * 1000.0;
  icu::Locale locale(RegionalLocale().c_str());
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShort, icu::DateFormat::kMedium, locale));
  if (!format) format.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShort, icu::DateFormat::kMedium,
                                                                    icu::Locale::getUS()));
  std::string out;
  if (!format) return out;
  format->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
  icu::UnicodeString text;
  format->format(instant, text);
  // Some locales separate date and time by ", "; the form here is one blank.
  text.findAndReplace(icu::UnicodeString::fromUTF8(", "), icu::UnicodeString::fromUTF8(" "));
  // Narrow and thin no-break spaces (before "PM" in newer data) become blanks.
  text.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x202F)), icu::UnicodeString(" "));
  text.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x2009)), icu::UnicodeString(" "));
  text.toUTF8String(out);
  return out;
}

}  // namespace cvplatform::i18n
