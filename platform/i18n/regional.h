// The user's regional date and time formats (the stand-in for the platform's
// date and time formatting by the user's locale).
#pragma once

#include <ctime>
#include <string>

namespace cvplatform::i18n {

// The locale of the user's date and time formats: LC_ALL, else LC_TIME, else
// LANG, without codeset and modifier ("de_DE.UTF-8" gives "de_DE"); "C",
// "POSIX" or nothing give "en_US".
std::string RegionalLocale();

// A local wall-clock time in the regional short date format, a blank and the
// long time format (with seconds), as the user's locale writes them, for
// example "17.12.26 14:05:07" (de_DE) or "12/17/26 2:05:07 PM" (en_US).
std::string FormatShortDateLongTime(const std::tm& local);

}  // namespace cvplatform::i18n
