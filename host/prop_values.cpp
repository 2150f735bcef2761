/*
 * Turns NAME=VALUE words into MAPI property values and writes them to an object. Parse() resolves
 * each name to a tag, guesses a type from the text where the name gives none, groups the values by
 * property and builds either one SPropValue or a removal for each. ApplyTo() then sets the values
 * and deletes the removals, in that order. The SPropValues hold bare pointers into containers of
 * the same PropValues, so it must outlive their use. A failed Parse() can leave earlier values
 * behind, so ApplyTo() belongs only after a successful one.
 */
#include "host/prop_values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <map>
#include <optional>

#include "platform/common/unicode.h"
#include "platform/mapi/inspect.h"

namespace cvhost {
namespace {

const std::map<std::string, ULONG>& TypeNames() {
  static const std::map<std::string, ULONG> types = {
      {"STRING8", PT_STRING8},       {"LONG", PT_LONG},       {"BOOLEAN", PT_BOOLEAN},
      {"DOUBLE", PT_DOUBLE},         {"SYSTIME", PT_SYSTIME}, {"BINARY", PT_BINARY},
      {"MV_STRING8", PT_MV_STRING8}, {"MV_LONG", PT_MV_LONG}, {"MV_BINARY", PT_MV_BINARY}};
  return types;
}

// Succeeds only when the whole text is one number: "12" gives 12, while "12a", " 12", "+12", an
// empty text or an overflow give nothing. from_chars does not take a 0x prefix itself, so base 16
// steps over it first.
std::optional<long long> WholeNumber(const std::string& text, int base = 10) {
  long long v = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) begin += 2;
  auto [at, ec] = std::from_chars(begin, end, v, base);
  if (ec != std::errc() || at != end || begin == end) return std::nullopt;
  return v;
}

// A UTC time as YYYY-MM-DD HH:MM[:SS], with "T" or a blank, then "Z",
// " UTC" or nothing.
std::optional<FILETIME> TimeValue(std::string text) {
  for (const char* suffix : {" UTC", "Z"}) {
    const std::string s(suffix);
    if (text.size() > s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0) {
      text.resize(text.size() - s.size());
      break;
    }
  }
  std::tm tm{};
  int n = 0;
  char sep = 0;
  // %n stores the number of characters read so far and is not counted in the result, hence 6 for
  // seven conversions.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &sep, &tm.tm_hour,
                  &tm.tm_min, &n) != 6 ||
      (sep != 'T' && sep != ' '))
    return std::nullopt;
  // Whatever follows the minutes must be a colon and seconds that reach the end of the text:
  // "10:30:15" passes, "10:30 pm" does not.
  if (static_cast<size_t>(n) < text.size()) {
    int m = 0;
    if (std::sscanf(text.c_str() + n, ":%2d%n", &tm.tm_sec, &m) != 1 || static_cast<size_t>(n + m) != text.size())
      return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0; timegm() reads the fields as UTC, whatever
  // the local time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const int64_t unix_seconds = timegm(&tm);
  // The reverse of the conversion in CellText(): 1970-01-01 00:00 is second 0 and gives v =
  // 116444736000000000, split into its low and high 32 bits.
  const uint64_t v = static_cast<uint64_t>(unix_seconds + 11644473600LL) * 10000000ULL;
  return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFF), static_cast<DWORD>(v >> 32)};
}

// Text is what remains when no stricter form fits: "42" is a LONG and "2024-05-01 10:00" a
// SYSTIME, but "2024-05-01" without a time is a STRING8. The guess counts only for SET:ID names
// without a type.
ULONG InferType(const std::string& value) {
  if (value == "true" || value == "false") return PT_BOOLEAN;
  if (TimeValue(value)) return PT_SYSTIME;
  if (WholeNumber(value)) return PT_LONG;
  return PT_STRING8;
}

// Two digits make one byte, so "0A1F" gives two bytes and an empty text gives none. On failure,
// bytes may already hold the pairs before the bad one.
bool HexBytes(const std::string& text, std::string& bytes) {
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto v = WholeNumber(text.substr(i, 2), 16);
    if (!v) return false;
    bytes.push_back(static_cast<char>(*v));
  }
  return true;
}

}  // namespace

// Tries a known property name, then a complete numeric tag, then a named property. A result of 0
// means failure, with the reason in error.
ULONG ResolveTag(IMAPIProp* object, const std::string& name, ULONG untyped_as, std::string& error) {
  if (ULONG known = PropTagByName(name)) return known;
  // Ten characters are 0x and eight digits, taken as a whole tag with the type in the low half:
  // 0x0037001E is id 0x0037 with type 0x001E, PT_STRING8.
  if (auto number = WholeNumber(name, 16); number && name.size() == 10 && name.rfind("0x", 0) == 0)
    return static_cast<ULONG>(*number);
  // SET:ID[:TYPE]
  const size_t c1 = name.find(':');
  const size_t c2 = c1 == std::string::npos ? std::string::npos : name.find(':', c1 + 1);
  auto set = c1 == std::string::npos ? std::nullopt : cvplatform::mapi::PropertySetByName(name.substr(0, c1));
  if (!set) {
    error = "unknown property \"" + name + "\"";
    return 0;
  }
  // In "PSETID_Task:0x8105:SYSTIME" c1 is 11 and c2 is 18, so the id is the 6 characters "0x8105".
  // Without a second colon it runs to the end.
  const std::string id = name.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  ULONG type = untyped_as;
  if (c2 != std::string::npos) {
    auto t = TypeNames().find(name.substr(c2 + 1));
    if (t == TypeNames().end()) {
      error = "unknown type in \"" + name + "\"";
      return 0;
    }
    type = t->second;
  }
  GUID guid = *set;
  MAPINAMEID mnid{};
  mnid.lpguid = &guid;
  std::wstring wide;
  // Only an id written with 0x is numeric; "8105" would be a string name. wide is declared outside
  // this block because mnid points into it until GetIDsFromNames() has run.
  if (auto lid = WholeNumber(id, 16); lid && id.rfind("0x", 0) == 0) {
    mnid.ulKind = MNID_ID;
    mnid.Kind.lID = static_cast<LONG>(*lid);
  } else {
    wide = cvplatform::Utf8ToWide(id);
    mnid.ulKind = MNID_STRING;
    mnid.Kind.lpwstrName = wide.data();
  }
  LPMAPINAMEID names[1] = {&mnid};
  MapiBuffer<SPropTagArray> tags;
  // MAPI_CREATE has an id assigned to a name not seen before, so a name can resolve even though no
  // item carries the property yet.
  if (FAILED(object->GetIDsFromNames(1, names, MAPI_CREATE, tags.put())) || !tags || tags->cValues != 1 ||
      PROP_TYPE(tags->aulPropTag[0]) == PT_ERROR) {
    error = "no id for \"" + name + "\"";
    return 0;
  }
  // Only the id is taken from the returned tag; the type comes from the name or from untyped_as.
  return PROP_TAG(type, PROP_ID(tags->aulPropTag[0]));
}

bool PropValues::Parse(IMAPIProp* object, IAddrBook* address_book, const std::vector<std::string>& assignments,
                       std::string& error) {
  // Values by tag, in the order first named; a multi-valued one collects.
  std::vector<std::pair<ULONG, std::vector<std::string>>> pending;
  for (const auto& word : assignments) {
    const size_t eq = word.find('=');
    // The first "=" splits the word, so a value may contain further ones.
    if (eq == std::string::npos || eq == 0) {
      error = "\"" + word + "\" is not NAME=VALUE";
      return false;
    }
    const std::string name = word.substr(0, eq), value = word.substr(eq + 1);
    const ULONG tag = ResolveTag(object, name, InferType(value), error);
    if (!tag) return false;
    // Matching by id alone gathers repeated names in one entry, whose type is the one from the
    // first mention.
    auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return PROP_ID(p.first) == PROP_ID(tag); });
    if (it == pending.end()) {
      pending.emplace_back(tag, std::vector<std::string>{});
      it = pending.end() - 1;
    }
    // An empty value still registers the property. If no other value is given for it, it ends up
    // in removed_, so "NAME=" deletes.
    if (!value.empty()) it->second.push_back(value);
  }

  for (auto& [tag, items] : pending) {
    if (items.empty()) {
      removed_.push_back(tag);
      continue;
    }
    const ULONG type = PROP_TYPE(tag);
    SPropValue v{};
    v.ulPropTag = tag;
    // The bytes of one BINARY item: hexadecimal digits or a one-off entry id.
    auto binary = [&](const std::string& text, SBinary& out) {
      std::string bytes;
      if (text.rfind("oneoff:", 0) == 0) {
        // "oneoff:NAME <ADDRESS>"
        const std::string member = text.substr(7);
        // Searching from the end lets the display name contain "<" itself. "Team <abc>" has lt = 5
        // and size 10, so the address is the 3 characters "abc" and the name loses its trailing
        // blank.
        const size_t lt = member.rfind('<');
        if (lt == std::string::npos || member.back() != '>' || !address_book) return false;
        std::string display = member.substr(0, lt), address = member.substr(lt + 1, member.size() - lt - 2);
        while (!display.empty() && display.back() == ' ') display.pop_back();
        std::string smtp = "SMTP";
        ULONG cb = 0;
        MapiBuffer<ENTRYID> eid;
        if (FAILED(address_book->CreateOneOff(display.data(), smtp.data(), address.data(), 0, &cb, eid.put())))
          return false;
        bytes.assign(reinterpret_cast<const char*>(eid.get()), cb);
      } else if (!HexBytes(text, bytes)) {
        return false;
      }
      // The bytes are stored first and pointed to afterwards, since the local string ends with
      // this call. This relies on texts_ not moving its elements when it grows.
      texts_.push_back(std::move(bytes));
      out.cb = static_cast<ULONG>(texts_.back().size());
      out.lpb = reinterpret_cast<LPBYTE>(texts_.back().data());
      return true;
    };
    const std::string& first = items.front();
    bool ok = true;
    switch (type) {
      case PT_STRING8:
        texts_.push_back(first);
        v.Value.lpszA = texts_.back().data();
        break;
      case PT_LONG: {
        auto n = WholeNumber(first);
        ok = n.has_value();
        v.Value.l = n ? static_cast<LONG>(*n) : 0;
        break;
      }
      case PT_BOOLEAN:
        ok = first == "true" || first == "false";
        v.Value.b = first == "true";
        break;
      case PT_DOUBLE: {
        char* end = nullptr;
        v.Value.dbl = std::strtod(first.c_str(), &end);
        ok = end && !*end;
        break;
      }
      case PT_SYSTIME: {
        auto t = TimeValue(first);
        ok = t.has_value();
        if (t) v.Value.ft = *t;
        break;
      }
      case PT_BINARY:
        ok = binary(first, v.Value.bin);
        break;
      case PT_MV_STRING8: {
        auto& list = text_lists_.emplace_back();
        for (const auto& item : items) list.push_back(texts_.emplace_back(item).data());
        v.Value.MVszA.cValues = static_cast<ULONG>(list.size());
        // Taken only after the list is complete, because adding entries could move the array.
        v.Value.MVszA.lppszA = list.data();
        break;
      }
      case PT_MV_LONG: {
        auto& list = long_lists_.emplace_back();
        for (const auto& item : items) {
          auto n = WholeNumber(item);
          ok = ok && n.has_value();
          list.push_back(n ? static_cast<LONG>(*n) : 0);
        }
        v.Value.MVl.cValues = static_cast<ULONG>(list.size());
        v.Value.MVl.lpl = list.data();
        break;
      }
      case PT_MV_BINARY: {
        // Sized up front, since binary() fills the entries in place.
        auto& list = binary_lists_.emplace_back(items.size());
        for (size_t i = 0; i < items.size(); ++i) ok = ok && binary(items[i], list[i]);
        v.Value.MVbin.cValues = static_cast<ULONG>(list.size());
        v.Value.MVbin.lpbin = list.data();
        break;
      }
      default:
        ok = false;
    }
    if (!ok) {
      error = "the value \"" + first + "\" does not fit " + (PropTagName(tag) ? PropTagName(tag) : "its type");
      return false;
    }
    values_.push_back(v);
  }
  return true;
}

HRESULT PropValues::ApplyTo(IMAPIProp* object) {
  HRESULT hr = S_OK;
  if (!values_.empty()) {
    LPSPropProblemArray problems = nullptr;
    hr = object->SetProps(static_cast<ULONG>(values_.size()), values_.data(), &problems);
    // SetProps() can succeed as a whole and still refuse single properties; the first refusal
    // becomes the result.
    if (SUCCEEDED(hr) && problems && problems->cProblem > 0) hr = problems->aProblem[0].scode;
    MAPIFreeBuffer(problems);
    // After a failed set nothing is deleted. Saving the object is left to the caller in either
    // case.
    if (FAILED(hr)) return hr;
  }
  if (!removed_.empty()) {
    MapiBuffer<SPropTagArray> tags;
    if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(removed_.size())), reinterpret_cast<void**>(tags.put())))
      return MAPI_E_NOT_ENOUGH_MEMORY;
    tags->cValues = static_cast<ULONG>(removed_.size());
    std::copy(removed_.begin(), removed_.end(), tags->aulPropTag);
    LPSPropProblemArray problems = nullptr;
    hr = object->DeleteProps(tags.get(), &problems);  // a value that was not there is no failure
    MAPIFreeBuffer(problems);
  }
  return hr;
}

}  // namespace cvhost
