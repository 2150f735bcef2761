// Property values as the store keeps them in memory and in SQLite, and the
// table logic on them: restrictions, sort order, conversion to SPropValue.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/common/sqlite.h"
#include "platform/mapi/mapix.h"

namespace cvplatform::mapi::detail {

// A large binary value left in the database (the store's `blobs` table): an
// attachment's content is read in pieces when it is used, not when its
// message is opened.
struct StoredBytes {
  int64_t blob = 0;   // the row in `blobs`
  uint64_t size = 0;  // its length in bytes
};

// One typed value. Integers carry PT_I2, PT_LONG, PT_BOOLEAN, PT_I8 and
// PT_SYSTIME; bytes carry PT_STRING8 (UTF-8, no terminator), PT_BINARY and
// PT_CLSID; the vectors carry the multi-valued forms; a PT_BINARY value may
// also be StoredBytes.
struct Value {
  ULONG type = PT_NULL;
  std::variant<int64_t, double, std::string, std::vector<int64_t>, std::vector<double>, std::vector<std::string>,
               StoredBytes>
      v;

  int64_t i() const { return std::get<int64_t>(v); }
  double d() const { return std::get<double>(v); }
  const std::string& s() const { return std::get<std::string>(v); }
  const std::vector<int64_t>& mvi() const { return std::get<std::vector<int64_t>>(v); }
  const std::vector<double>& mvd() const { return std::get<std::vector<double>>(v); }
  const std::vector<std::string>& mvs() const { return std::get<std::vector<std::string>>(v); }
  bool stored() const { return std::holds_alternative<StoredBytes>(v); }
  const StoredBytes& ref() const { return std::get<StoredBytes>(v); }
  // Bytes the value occupies (for PR_ATTACH_SIZE and the like).
  size_t Size() const;

  static Value Long(ULONG type, int64_t x) { return Value{type, x}; }
  static Value Bytes(ULONG type, std::string b) { return Value{type, std::move(b)}; }
  static Value Bool(bool b) { return Value{PT_BOOLEAN, int64_t{b ? 1 : 0}}; }
};

// Properties of one object by property id.
using PropMap = std::map<ULONG, Value>;

// The value under the tag's id when its type matches the tag's type
// (PT_UNSPECIFIED matches any); nullptr otherwise.
const Value* Find(const PropMap& props, ULONG tag);

// Whether the store can keep values of this type.
bool StorableType(ULONG type);
// Converts a caller's value; false when its type cannot be stored.
bool FromSProp(const SPropValue& in, Value* out);
// Fills out (tag = PROP_TAG(value type, id)); out-of-line data is tied to
// parent with MAPIAllocateMore. StoredBytes become a MAPI_E_NOT_ENOUGH_MEMORY
// cell (table rows); objects read them whole first.
SCODE ToSProp(ULONG id, const Value& value, SPropValue* out, void* parent);
// A PT_ERROR cell for the tag.
void ErrorProp(ULONG tag, SCODE err, SPropValue* out);

// SQLite form: the scalar types as INTEGER/REAL/BLOB, the multi-valued ones
// as one BLOB of little-endian counts, lengths and elements; StoredBytes as
// the INTEGER id of its `blobs` row (ReadValue leaves its size 0).
// The statement must run while value lives: bytes and strings are bound in
// place.
void BindValue(sql::Stmt& st, int index, const Value& value);
bool ReadValue(const sql::Stmt& st, int col, ULONG type, Value* out);
// Whether a row's type and value columns hold exactly what BindValue binds
// for value (a StoredBytes value: the same `blobs` row).
bool HoldsValue(const sql::Stmt& st, int type_col, int col, const Value& value);

// -1, 0, 1; values of different types order by type.
int Compare(const Value& a, const Value& b);

// Restrictions. Check validates the shape (supported kinds, types) before a
// table takes it; Matches evaluates it against one row.
HRESULT CheckRestriction(const SRestriction* res, int depth = 0);
void RestrictionTags(const SRestriction* res, std::set<ULONG>* ids);
bool Matches(const SRestriction* res, const PropMap& row);

// A deep copy of a restriction (tables keep it after the caller's is gone).
class OwnedRestriction {
 public:
  OwnedRestriction() = default;
  explicit OwnedRestriction(const SRestriction* res);
  ~OwnedRestriction();
  OwnedRestriction(const OwnedRestriction&) = delete;
  OwnedRestriction& operator=(const OwnedRestriction&) = delete;
  OwnedRestriction(OwnedRestriction&& o) noexcept;
  OwnedRestriction& operator=(OwnedRestriction&& o) noexcept;
  const SRestriction* get() const { return root_; }

 private:
  SRestriction* root_ = nullptr;  // one MAPI buffer with everything tied to it
};

// Error information: a short text for each code the store returns.
const char* ErrorText(HRESULT hr);
// Builds the MAPIERROR answer of GetLastError; *out is nullptr when neither
// the context nor the code has a text.
HRESULT MakeLastError(HRESULT hr, const std::string& context, ULONG flags, LPMAPIERROR* out);

// A copy of a caller's tag array as a vector.
std::vector<ULONG> TagsOf(const SPropTagArray* tags);
// A MAPI-allocated tag array.
HRESULT NewTagArray(const std::vector<ULONG>& tags, LPSPropTagArray* out);

// UTF-8 <-> wide text (names of named properties).
std::string ToUtf8(const wchar_t* w);
std::wstring FromUtf8(const std::string& s);

}  // namespace cvplatform::mapi::detail
