/*
 * Converts property values between a caller's SPropValue, the in-memory Value and a SQLite column,
 * and evaluates MAPI restrictions against one object's properties. A value enters through
 * FromSProp, is written by BindValue, comes back through ReadValue and leaves through ToSProp. The
 * type decides which variant alternative a Value holds, and several switches go by the
 * alternative's index, so the type predicates, those switches and the blob layout have to change
 * together. A restriction has to pass CheckRestriction before Matches or OwnedRestriction gets it,
 * because both follow its nested pointers without testing them. Memory handed out is tied to one
 * parent buffer and goes away with it.
 */
#include "platform/mapi/detail/props.h"

#include "platform/common/unicode.h"

#include <unicode/unistr.h>

#include <cstring>
#include <cwchar>
#include <utility>

namespace cvplatform::mapi::detail {

namespace {

// These predicates sort the property types by the variant alternative that carries them. ReadValue
// picks its decoder by them, so a type added here also needs its case in FromSProp and ToSProp.
bool IsIntType(ULONG t) {
  return t == PT_I2 || t == PT_LONG || t == PT_BOOLEAN || t == PT_I8 || t == PT_SYSTIME;
}
bool IsDoubleType(ULONG t) { return t == PT_DOUBLE || t == PT_APPTIME; }
bool IsBytesType(ULONG t) { return t == PT_STRING8 || t == PT_BINARY || t == PT_CLSID; }
bool IsMvIntType(ULONG t) { return t == PT_MV_LONG || t == PT_MV_I8 || t == PT_MV_SYSTIME; }
bool IsMvBytesType(ULONG t) { return t == PT_MV_STRING8 || t == PT_MV_BINARY || t == PT_MV_CLSID; }

// Joins the two halves into one 64-bit tick count, so times compare and sort as plain integers.
// High 1 and low 2 give 4294967298. The high half is widened before the shift because a DWORD has
// just 32 bits.
int64_t FileTimeToInt(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
FILETIME IntToFileTime(int64_t v) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) >> 32);
  return ft;
}

// Writes the low byte first whatever the machine's byte order, so the stored blobs do not depend
// on it: 258 becomes the bytes 02 01 00 00.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Reads what PutU32 wrote. When fewer than 4 bytes remain it returns false and leaves pos and *v
// as they were; on success pos moves past the number.
bool GetU32(const std::string& in, size_t& pos, uint32_t* v) {
  if (in.size() - pos < 4 || pos > in.size()) return false;
  *v = 0;
  // The step through uint8_t matters where char is signed: a byte of 0xFF would otherwise widen to
  // 0xFFFFFFFF and overwrite the other bytes in the OR.
  for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(static_cast<uint8_t>(in[pos + i])) << (8 * i);
  pos += 4;
  return true;
}
bool GetU64(const std::string& in, size_t& pos, uint64_t* v) {
  if (pos > in.size() || in.size() - pos < 8) return false;
  *v = 0;
  for (int i = 0; i < 8; ++i) *v |= static_cast<uint64_t>(static_cast<uint8_t>(in[pos + i])) << (8 * i);
  pos += 8;
  return true;
}

// Uses Unicode case folding, not lowercasing, so the length can change: both "Straße" and
// "STRASSE" become "strasse".
std::string Fold(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).foldCase().toUTF8String(out);
  return out;
}

// The low 16 bits of fuzzy choose the kind of match and the flags above them ask for folding. Any
// low value other than substring or prefix means full equality. An empty needle matches every text
// as a substring or a prefix.
bool ContentMatch(const std::string& hay, const std::string& needle, ULONG fuzzy) {
  // The pointers let the exact case compare the caller's strings directly; folded copies are made
  // just when a flag asks for them.
  const std::string* h = &hay;
  const std::string* n = &needle;
  std::string fh, fn;
  if (fuzzy & (FL_IGNORECASE | FL_LOOSE)) {
    fh = Fold(hay);
    fn = Fold(needle);
    h = &fh;
    n = &fn;
  }
  switch (fuzzy & 0xFFFF) {
    case FL_SUBSTRING:
      return h->find(*n) != std::string::npos;
    case FL_PREFIX:
      // compare() cuts the range at the end of the text, so a text shorter than the needle comes
      // out unequal and needs no length test.
      return h->compare(0, n->size(), *n) == 0;
    default:
      return *h == *n;
  }
}

// Turns a three-way result into the answer for one operator: cmp = -1 satisfies LT, LE and NE. An
// unknown operator matches nothing.
bool Relop(int cmp, ULONG relop) {
  switch (relop) {
    case RELOP_LT: return cmp < 0;
    case RELOP_LE: return cmp <= 0;
    case RELOP_GT: return cmp > 0;
    case RELOP_GE: return cmp >= 0;
    case RELOP_EQ: return cmp == 0;
    case RELOP_NE: return cmp != 0;
    default: return false;
  }
}

template <class T>
int Cmp3(const T& a, const T& b) {
  // Needs nothing but operator<, so it also orders vectors, element by element: {1, 2} comes
  // before {1, 3}, and {1} before {1, 0}.
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// Goes by the variant index, so the order of the alternatives in Value::v is part of the contract.
// Integers count 8 bytes whatever their type, even PT_I2 and PT_BOOLEAN. Strings count their
// content without lengths or terminators: {"ab", "cde"} gives 5. StoredBytes report the size
// field, which is 0 after ReadValue until someone fills it in.
size_t Value::Size() const {
  switch (v.index()) {
    case 0: return 8;
    case 1: return 8;
    case 2: return s().size();
    case 3: return mvi().size() * 8;
    case 4: return mvd().size() * 8;
    case 5: {
      size_t n = 0;
      for (const auto& x : mvs()) n += x.size();
      return n;
    }
    default: return static_cast<size_t>(ref().size);
  }
}

// The map is keyed by id alone, so an object has at most one value per id and the type is checked
// afterwards. The pointer leads into the map and lasts as long as that entry does.
const Value* Find(const PropMap& props, ULONG tag) {
  auto it = props.find(PROP_ID(tag));
  if (it == props.end()) return nullptr;
  if (PROP_TYPE(tag) != PT_UNSPECIFIED && it->second.type != PROP_TYPE(tag)) return nullptr;
  return &it->second;
}

// Has to accept the same types as the switch in FromSProp. PT_MV_DOUBLE is named by itself because
// no predicate covers it.
bool StorableType(ULONG t) {
  return IsIntType(t) || IsDoubleType(t) || IsBytesType(t) || IsMvIntType(t) || IsMvBytesType(t) ||
         t == PT_MV_DOUBLE;
}

// Copies everything out of the caller's memory, so the Value does not depend on it afterwards. A
// count with a null array is refused, while a zero count with a null pointer is an empty value. On
// false, out->type has already been set but out->v keeps its earlier content, so out must not be
// used.
bool FromSProp(const SPropValue& in, Value* out) {
  const ULONG t = PROP_TYPE(in.ulPropTag);
  out->type = t;
  const PV& pv = in.Value;
  switch (t) {
    case PT_I2: out->v = int64_t{pv.i}; return true;
    case PT_LONG: out->v = int64_t{pv.l}; return true;
    // Any nonzero boolean is stored as 1, so two true values compare equal.
    case PT_BOOLEAN: out->v = int64_t{pv.b ? 1 : 0}; return true;
    case PT_I8: out->v = int64_t{pv.li}; return true;
    case PT_SYSTIME: out->v = FileTimeToInt(pv.ft); return true;
    case PT_DOUBLE: out->v = pv.dbl; return true;
    case PT_APPTIME: out->v = pv.at; return true;
    case PT_STRING8:
      if (!pv.lpszA) return false;
      // The text ends at the first NUL; PT_BINARY below goes by its count and keeps embedded zero
      // bytes.
      out->v = std::string(pv.lpszA);
      return true;
    case PT_BINARY:
      if (pv.bin.cb && !pv.bin.lpb) return false;
      out->v = std::string(reinterpret_cast<const char*>(pv.bin.lpb), pv.bin.cb);
      return true;
    case PT_CLSID:
      if (!pv.lpguid) return false;
      out->v = std::string(reinterpret_cast<const char*>(pv.lpguid), sizeof(GUID));
      return true;
    case PT_MV_LONG: {
      if (pv.MVl.cValues && !pv.MVl.lpl) return false;
      std::vector<int64_t> v(pv.MVl.lpl, pv.MVl.lpl + pv.MVl.cValues);
      out->v = std::move(v);
      return true;
    }
    case PT_MV_I8: {
      if (pv.MVli.cValues && !pv.MVli.lpli) return false;
      out->v = std::vector<int64_t>(pv.MVli.lpli, pv.MVli.lpli + pv.MVli.cValues);
      return true;
    }
    case PT_MV_SYSTIME: {
      if (pv.MVft.cValues && !pv.MVft.lpft) return false;
      std::vector<int64_t> v;
      for (ULONG i = 0; i < pv.MVft.cValues; ++i) v.push_back(FileTimeToInt(pv.MVft.lpft[i]));
      out->v = std::move(v);
      return true;
    }
    case PT_MV_DOUBLE: {
      if (pv.MVdbl.cValues && !pv.MVdbl.lpdbl) return false;
      out->v = std::vector<double>(pv.MVdbl.lpdbl, pv.MVdbl.lpdbl + pv.MVdbl.cValues);
      return true;
    }
    case PT_MV_STRING8: {
      if (pv.MVszA.cValues && !pv.MVszA.lppszA) return false;
      std::vector<std::string> v;
      for (ULONG i = 0; i < pv.MVszA.cValues; ++i) {
        if (!pv.MVszA.lppszA[i]) return false;
        v.emplace_back(pv.MVszA.lppszA[i]);
      }
      out->v = std::move(v);
      return true;
    }
    case PT_MV_BINARY: {
      if (pv.MVbin.cValues && !pv.MVbin.lpbin) return false;
      std::vector<std::string> v;
      for (ULONG i = 0; i < pv.MVbin.cValues; ++i) {
        const SBinary& b = pv.MVbin.lpbin[i];
        if (b.cb && !b.lpb) return false;
        v.emplace_back(reinterpret_cast<const char*>(b.lpb), b.cb);
      }
      out->v = std::move(v);
      return true;
    }
    case PT_MV_CLSID: {
      if (pv.MVguid.cValues && !pv.MVguid.lpguid) return false;
      std::vector<std::string> v;
      for (ULONG i = 0; i < pv.MVguid.cValues; ++i)
        v.emplace_back(reinterpret_cast<const char*>(&pv.MVguid.lpguid[i]), sizeof(GUID));
      out->v = std::move(v);
      return true;
    }
    default:
      return false;
  }
}

// Narrows the integers back to the width of their type and copies out-of-line data into memory
// tied to parent. If an allocation fails, its code is returned and out may be half filled; what
// was allocated by then stays tied to parent and is released with it. A value that cannot be shown
// still returns S_OK, with a PT_ERROR cell in out, so one such column does not fail a whole row.
SCODE ToSProp(ULONG id, const Value& value, SPropValue* out, void* parent) {
  std::memset(out, 0, sizeof *out);
  if (value.stored()) {
    ErrorProp(PROP_TAG(value.type, id), MAPI_E_NOT_ENOUGH_MEMORY, out);
    return S_OK;
  }
  out->ulPropTag = PROP_TAG(value.type, id);
  PV& pv = out->Value;
  // Asks for at least one byte, so an empty value or array still goes through a normal allocation
  // and gets its pointer from it.
  auto more = [&](size_t n, void** p) { return MAPIAllocateMore(static_cast<ULONG>(n ? n : 1), parent, p); };
  switch (value.type) {
    case PT_I2: pv.i = static_cast<short>(value.i()); return S_OK;
    case PT_LONG: pv.l = static_cast<LONG>(value.i()); return S_OK;
    case PT_BOOLEAN: pv.b = value.i() ? 1 : 0; return S_OK;
    case PT_I8: pv.li = value.i(); return S_OK;
    case PT_SYSTIME: pv.ft = IntToFileTime(value.i()); return S_OK;
    case PT_DOUBLE: pv.dbl = value.d(); return S_OK;
    case PT_APPTIME: pv.at = value.d(); return S_OK;
    case PT_STRING8: {
      const std::string& s = value.s();
      // The extra byte carries the terminator, which the stored text does not include; c_str()
      // supplies it for the copy.
      SCODE sc = more(s.size() + 1, reinterpret_cast<void**>(&pv.lpszA));
      if (sc == S_OK) std::memcpy(pv.lpszA, s.c_str(), s.size() + 1);
      return sc;
    }
    case PT_BINARY: {
      const std::string& s = value.s();
      pv.bin.cb = static_cast<ULONG>(s.size());
      SCODE sc = more(s.size(), reinterpret_cast<void**>(&pv.bin.lpb));
      if (sc == S_OK && !s.empty()) std::memcpy(pv.bin.lpb, s.data(), s.size());
      return sc;
    }
    case PT_CLSID: {
      SCODE sc = more(sizeof(GUID), reinterpret_cast<void**>(&pv.lpguid));
      if (sc == S_OK) std::memcpy(pv.lpguid, value.s().data(), std::min(sizeof(GUID), value.s().size()));
      return sc;
    }
    case PT_MV_LONG: {
      const auto& v = value.mvi();
      pv.MVl.cValues = static_cast<ULONG>(v.size());
      SCODE sc = more(v.size() * sizeof(LONG), reinterpret_cast<void**>(&pv.MVl.lpl));
      for (size_t i = 0; sc == S_OK && i < v.size(); ++i) pv.MVl.lpl[i] = static_cast<LONG>(v[i]);
      return sc;
    }
    case PT_MV_I8: {
      const auto& v = value.mvi();
      pv.MVli.cValues = static_cast<ULONG>(v.size());
      SCODE sc = more(v.size() * sizeof(LONGLONG), reinterpret_cast<void**>(&pv.MVli.lpli));
      for (size_t i = 0; sc == S_OK && i < v.size(); ++i) pv.MVli.lpli[i] = v[i];
      return sc;
    }
    case PT_MV_SYSTIME: {
      const auto& v = value.mvi();
      pv.MVft.cValues = static_cast<ULONG>(v.size());
      SCODE sc = more(v.size() * sizeof(FILETIME), reinterpret_cast<void**>(&pv.MVft.lpft));
      for (size_t i = 0; sc == S_OK && i < v.size(); ++i) pv.MVft.lpft[i] = IntToFileTime(v[i]);
      return sc;
    }
    case PT_MV_DOUBLE: {
      const auto& v = value.mvd();
      pv.MVdbl.cValues = static_cast<ULONG>(v.size());
      SCODE sc = more(v.size() * sizeof(double), reinterpret_cast<void**>(&pv.MVdbl.lpdbl));
      for (size_t i = 0; sc == S_OK && i < v.size(); ++i) pv.MVdbl.lpdbl[i] = v[i];
      return sc;
    }
    case PT_MV_STRING8: {
      const auto& v = value.mvs();
      pv.MVszA.cValues = static_cast<ULONG>(v.size());
      SCODE sc = more(v.size() * sizeof(LPSTR), reinterpret_cast<void**>(&pv.MVszA.lppszA));
      // The pointer array comes first, then one allocation per string. The first failure ends the
      // loop through sc, leaving the remaining pointers unset, so the caller must not read the
      // array unless S_OK came back.
      for (size_t i = 0; sc == S_OK && i < v.size(); ++i) {
        sc = more(v[i].size() + 1, reinterpret_cast<void**>(&pv.MVszA.lppszA[i]));
        if (sc == S_OK) std::memcpy(pv.MVszA.lppszA[i], v[i].c_str(), v[i].size() + 1);
      }
      return sc;
    }
    case PT_MV_BINARY: {
      const auto& v = value.mvs();
      pv.MVbin.cValues = static_cast<ULONG>(v.size());
      SCODE sc = more(v.size() * sizeof(SBinary), reinterpret_cast<void**>(&pv.MVbin.lpbin));
      for (size_t i = 0; sc == S_OK && i < v.size(); ++i) {
        pv.MVbin.lpbin[i].cb = static_cast<ULONG>(v[i].size());
        sc = more(v[i].size(), reinterpret_cast<void**>(&pv.MVbin.lpbin[i].lpb));
        if (sc == S_OK && !v[i].empty()) std::memcpy(pv.MVbin.lpbin[i].lpb, v[i].data(), v[i].size());
      }
      return sc;
    }
    case PT_MV_CLSID: {
      const auto& v = value.mvs();
      pv.MVguid.cValues = static_cast<ULONG>(v.size());
      SCODE sc = more(v.size() * sizeof(GUID), reinterpret_cast<void**>(&pv.MVguid.lpguid));
      for (size_t i = 0; sc == S_OK && i < v.size(); ++i)
        std::memcpy(&pv.MVguid.lpguid[i], v[i].data(), std::min(sizeof(GUID), v[i].size()));
      return sc;
    }
    default:
      ErrorProp(PROP_TAG(PT_UNSPECIFIED, id), MAPI_E_INVALID_TYPE, out);
      return S_OK;
  }
}

// Keeps the id and replaces the type, so a reader can still tell which column failed: 0x1000001E
// becomes 0x1000000A. The tag's former type is lost.
void ErrorProp(ULONG tag, SCODE err, SPropValue* out) {
  std::memset(out, 0, sizeof *out);
  out->ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
  out->Value.err = err;
}

namespace {

// The BLOB form of a double or a multi-valued value.
std::string Packed(const Value& value) {
  // Doubles are stored as their 8 raw bytes, arrays as a 32-bit count followed by the elements,
  // and strings each with a 32-bit length before them. {5, 6} as integers takes 4 + 2 * 8 = 20
  // bytes; {"ab", ""} takes 4 + (4 + 2) + 4 = 14. Integers, single strings and StoredBytes have no
  // case and give an empty blob, so callers deal with them first. ReadValue must follow the same
  // layout.
  std::string blob;
  switch (value.v.index()) {
    case 1: {
      uint64_t bits;
      double d = value.d();
      std::memcpy(&bits, &d, 8);
      PutU64(blob, bits);
      break;
    }
    case 3:
      PutU32(blob, static_cast<uint32_t>(value.mvi().size()));
      for (int64_t x : value.mvi()) PutU64(blob, static_cast<uint64_t>(x));
      break;
    case 4:
      PutU32(blob, static_cast<uint32_t>(value.mvd().size()));
      for (double d : value.mvd()) {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        PutU64(blob, bits);
      }
      break;
    case 5:
      PutU32(blob, static_cast<uint32_t>(value.mvs().size()));
      for (const auto& s : value.mvs()) {
        PutU32(blob, static_cast<uint32_t>(s.size()));
        blob += s;
      }
      break;
  }
  return blob;
}

}  // namespace

// Chooses the column form by the alternative held, not by the type. Integers and StoredBytes both
// go in as INTEGER, and the type stored beside them tells them apart on reading.
void BindValue(sql::Stmt& st, int index, const Value& value) {
  if (value.v.index() == 0) {
    st.Bind(index, value.i());
    return;
  }
  if (value.stored()) {
    st.Bind(index, value.ref().blob);
    return;
  }
  if (value.v.index() == 2) {
    // Bytes and strings as they are: an attachment's content is not copied
    // twice more on its way into the database.
    st.BindBlobInPlace(index, value.s().data(), value.s().size());
    return;
  }
  // The packed blob is a local that ends with this call, so it goes through BindBlob and not
  // through the in-place form used above.
  const std::string blob = Packed(value);
  st.BindBlob(index, blob.data(), blob.size());
}

// Mirrors BindValue branch by branch, so a change to one needs the same change in the other.
// Doubles are compared by their packed bits, so 0.0 and -0.0 count as different here although
// Compare calls them equal.
bool HoldsValue(const sql::Stmt& st, int type_col, int col, const Value& value) {
  if (st.Int(type_col) != int64_t{value.type}) return false;
  if (value.v.index() == 0) return st.IsInteger(col) && st.Int(col) == value.i();
  if (value.stored()) return st.IsInteger(col) && st.Int(col) == value.ref().blob;
  // From here on the value is bound as a blob. An integer in the column is then the id of a
  // `blobs` row, which is not the same content form as bytes held in memory.
  if (st.IsInteger(col)) return false;
  if (value.v.index() == 2) return st.Bytes(col) == value.s();
  return st.Bytes(col) == Packed(value);
}

// The caller supplies the type, since the column alone does not tell PT_STRING8 from PT_CLSID or
// an array. False means a blob too short for its layout or a type with no decoder; out->type is
// set by then, but out->v is not. Bytes left over after the last element are ignored.
bool ReadValue(const sql::Stmt& st, int col, ULONG type, Value* out) {
  out->type = type;
  if (IsIntType(type)) {
    out->v = st.Int(col);
    return true;
  }
  // An integer under PT_BINARY can just be a `blobs` id, because BindValue writes bytes in memory
  // as a blob. This test has to come before the general bytes case, which would take the id's
  // digits for content.
  if (type == PT_BINARY && st.IsInteger(col)) {
    out->v = StoredBytes{st.Int(col), 0};
    return true;
  }
  std::string blob = st.Text(col);
  size_t pos = 0;
  if (IsDoubleType(type)) {
    uint64_t bits;
    if (!GetU64(blob, pos, &bits)) return false;
    double d;
    std::memcpy(&d, &bits, 8);
    out->v = d;
    return true;
  }
  if (IsBytesType(type)) {
    out->v = std::move(blob);
    return true;
  }
  uint32_t n;
  if (!GetU32(blob, pos, &n)) return false;
  if (IsMvIntType(type)) {
    std::vector<int64_t> v;
    // The count comes from the blob, so nothing is reserved from it. The vector grows as elements
    // are really read, and a count larger than the data ends in a failed GetU64.
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t x;
      if (!GetU64(blob, pos, &x)) return false;
      v.push_back(static_cast<int64_t>(x));
    }
    out->v = std::move(v);
    return true;
  }
  if (type == PT_MV_DOUBLE) {
    std::vector<double> v;
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t bits;
      if (!GetU64(blob, pos, &bits)) return false;
      double d;
      std::memcpy(&d, &bits, 8);
      v.push_back(d);
    }
    out->v = std::move(v);
    return true;
  }
  if (IsMvBytesType(type)) {
    std::vector<std::string> v;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t len;
      // GetU32 has moved pos past the length and never beyond the end, so the subtraction cannot
      // wrap. The length is checked against the rest before substr, which would quietly return a
      // shorter string.
      if (!GetU32(blob, pos, &len) || blob.size() - pos < len) return false;
      v.emplace_back(blob.substr(pos, len));
      pos += len;
    }
    out->v = std::move(v);
    return true;
  }
  return false;
}

// Puts the type first, then the alternative, so the getters below are called just when both sides
// hold the same one. Two PT_BINARY values can differ in alternative: bytes in memory sort before
// StoredBytes.
int Compare(const Value& a, const Value& b) {
  if (a.type != b.type) return Cmp3(a.type, b.type);
  if (a.v.index() != b.v.index()) return Cmp3(a.v.index(), b.v.index());
  switch (a.v.index()) {
    case 0: return Cmp3(a.i(), b.i());
    case 1: return Cmp3(a.d(), b.d());
    case 2: {
      // Compares by unsigned byte value without regard to language or case: "Z" sorts before "a".
      int c = a.s().compare(b.s());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 3: return Cmp3(a.mvi(), b.mvi());
    case 4: return Cmp3(a.mvd(), b.mvd());
    case 5: return Cmp3(a.mvs(), b.mvs());
    // StoredBytes are ordered by row id. Zero therefore means the same `blobs` row, and the order
    // says nothing about the content.
    default: return Cmp3(a.ref().blob, b.ref().blob);
  }
}

// Walks the tree and returns the first error found. The depth limit also bounds Matches,
// RestrictionTags and CopyRestriction, which recurse without a limit of their own. The root has
// depth 0, so a node at depth 64 is still accepted and one at 65 is not.
HRESULT CheckRestriction(const SRestriction* res, int depth) {
  if (!res) return MAPI_E_INVALID_PARAMETER;
  if (depth > 64) return MAPI_E_TOO_COMPLEX;
  switch (res->rt) {
    case RES_AND:
    case RES_OR: {
      // AND and OR share one layout, a count and an array, so resAnd is read for both.
      const SAndRestriction& r = res->res.resAnd;
      if (r.cRes && !r.lpRes) return MAPI_E_INVALID_PARAMETER;
      for (ULONG i = 0; i < r.cRes; ++i)
        if (HRESULT hr = CheckRestriction(&r.lpRes[i], depth + 1); FAILED(hr)) return hr;
      return S_OK;
    }
    case RES_NOT:
      return CheckRestriction(res->res.resNot.lpRes, depth + 1);
    case RES_CONTENT: {
      const SContentRestriction& r = res->res.resContent;
      // Dropping MV_FLAG lets the restriction name a multi-valued column while the text sought
      // stays single: a PT_MV_STRING8 tag takes a PT_STRING8 value.
      ULONG t = PROP_TYPE(r.ulPropTag) & ~MV_FLAG;
      if (!r.lpProp || (t != PT_STRING8 && t != PT_BINARY)) return MAPI_E_TOO_COMPLEX;
      Value v;
      // The conversion is a trial whose result is thrown away. It proves that Matches and
      // CopyRestriction will be able to convert the same value later.
      if (PROP_TYPE(r.lpProp->ulPropTag) != t || !FromSProp(*r.lpProp, &v)) return MAPI_E_INVALID_PARAMETER;
      return S_OK;
    }
    case RES_PROPERTY: {
      const SPropertyRestriction& r = res->res.resProperty;
      Value v;
      if (!r.lpProp || r.relop > RELOP_NE || !FromSProp(*r.lpProp, &v)) return MAPI_E_TOO_COMPLEX;
      return S_OK;
    }
    case RES_COMPAREPROPS:
      return res->res.resCompareProps.relop > RELOP_NE ? MAPI_E_TOO_COMPLEX : S_OK;
    case RES_BITMASK:
    case RES_EXIST:
    case RES_SIZE:
      return S_OK;
    case RES_COMMENT:
      // A comment may come without a restriction inside, and Matches then counts it as true.
      // RES_NOT has no such case: its null child is refused by the test at the top.
      return res->res.resComment.lpRes ? CheckRestriction(res->res.resComment.lpRes, depth + 1) : S_OK;
    default:
      return MAPI_E_TOO_COMPLEX;
  }
}

// Adds full property tags, type included, not bare ids; the set drops repeats. A caller can use
// them to learn which properties a row needs before Matches runs on it. Null adds nothing, which
// covers an empty RES_COMMENT.
void RestrictionTags(const SRestriction* res, std::set<ULONG>* ids) {
  if (!res) return;
  switch (res->rt) {
    case RES_AND:
    case RES_OR:
      for (ULONG i = 0; i < res->res.resAnd.cRes; ++i) RestrictionTags(&res->res.resAnd.lpRes[i], ids);
      break;
    case RES_NOT: RestrictionTags(res->res.resNot.lpRes, ids); break;
    case RES_CONTENT: ids->insert(res->res.resContent.ulPropTag); break;
    case RES_PROPERTY: ids->insert(res->res.resProperty.ulPropTag); break;
    case RES_COMPAREPROPS:
      ids->insert(res->res.resCompareProps.ulPropTag1);
      ids->insert(res->res.resCompareProps.ulPropTag2);
      break;
    case RES_BITMASK: ids->insert(res->res.resBitMask.ulPropTag); break;
    case RES_EXIST: ids->insert(res->res.resExist.ulPropTag); break;
    case RES_SIZE: ids->insert(res->res.resSize.ulPropTag); break;
    case RES_COMMENT: RestrictionTags(res->res.resComment.lpRes, ids); break;
  }
}

// Expects a tree that CheckRestriction accepted. A leaf about a property the row lacks is false,
// even with RELOP_NE, so NOT around that leaf is true. An AND without children is true and an OR
// without children is false.
bool Matches(const SRestriction* res, const PropMap& row) {
  switch (res->rt) {
    case RES_AND:
      for (ULONG i = 0; i < res->res.resAnd.cRes; ++i)
        if (!Matches(&res->res.resAnd.lpRes[i], row)) return false;
      return true;
    case RES_OR:
      for (ULONG i = 0; i < res->res.resOr.cRes; ++i)
        if (Matches(&res->res.resOr.lpRes[i], row)) return true;
      return false;
    case RES_NOT:
      return !Matches(res->res.resNot.lpRes, row);
    case RES_CONTENT: {
      const SContentRestriction& r = res->res.resContent;
      Value needle;
      if (!FromSProp(*r.lpProp, &needle)) return false;
      const ULONG base = PROP_TYPE(r.ulPropTag) & ~MV_FLAG;
      // Looks up by id alone, not through Find, because the row may hold the single or the
      // multi-valued form. For the multi-valued form one matching element is enough.
      auto it = row.find(PROP_ID(r.ulPropTag));
      if (it == row.end()) return false;
      const Value& v = it->second;
      if (v.stored()) return false;  // large content is not searched
      if (v.type == base) return ContentMatch(v.s(), needle.s(), r.ulFuzzyLevel);
      if (v.type == (base | MV_FLAG)) {
        for (const auto& s : v.mvs())
          if (ContentMatch(s, needle.s(), r.ulFuzzyLevel)) return true;
      }
      return false;
    }
    case RES_PROPERTY: {
      const SPropertyRestriction& r = res->res.resProperty;
      Value want;
      if (!FromSProp(*r.lpProp, &want)) return false;
      // The type comes from the value compared against, not from the restriction's tag. A row
      // whose property has another type is not found and does not match, so Compare never falls
      // back to ordering by type here.
      const Value* v = Find(row, CHANGE_PROP_TYPE(r.ulPropTag, want.type));
      if (!v) return false;
      return Relop(Compare(*v, want), r.relop);
    }
    case RES_COMPAREPROPS: {
      const SComparePropsRestriction& r = res->res.resCompareProps;
      const Value* a = Find(row, r.ulPropTag1);
      const Value* b = Find(row, r.ulPropTag2);
      return a && b && a->type == b->type && Relop(Compare(*a, *b), r.relop);
    }
    case RES_BITMASK: {
      const SBitMaskRestriction& r = res->res.resBitMask;
      const Value* v = Find(row, r.ulPropTag);
      if (!v || v->v.index() != 0) return false;
      // The mask has 32 bits and is widened with zeros, so the upper half of a 64-bit value has no
      // effect. Value 5 with mask 4 leaves 4, which satisfies BMR_NEZ; with mask 2 it leaves 0,
      // which satisfies BMR_EQZ.
      bool zero = (static_cast<uint64_t>(v->i()) & r.ulMask) == 0;
      return r.relBMR == BMR_EQZ ? zero : !zero;
    }
    case RES_EXIST:
      return Find(row, res->res.resExist.ulPropTag) != nullptr;
    case RES_SIZE: {
      const SSizeRestriction& r = res->res.resSize;
      const Value* v = Find(row, r.ulPropTag);
      return v && Relop(Cmp3<size_t>(v->Size(), r.cb), r.relop);
    }
    case RES_COMMENT:
      return !res->res.resComment.lpRes || Matches(res->res.resComment.lpRes, row);
    default:
      return false;
  }
}

namespace {

// Starts from a flat copy and then replaces each pointer that is kept with a new allocation tied
// to parent. After a failure, out may still hold pointers into the caller's tree, so the copy has
// to be discarded. Kinds without pointers are complete after the flat copy.
SCODE CopyRestriction(const SRestriction& in, SRestriction* out, void* parent) {
  *out = in;
  switch (in.rt) {
    case RES_AND:
    case RES_OR: {
      ULONG n = in.res.resAnd.cRes;
      SCODE sc = MAPIAllocateMore(static_cast<ULONG>(sizeof(SRestriction) * (n ? n : 1)), parent,
                                  reinterpret_cast<void**>(&out->res.resAnd.lpRes));
      for (ULONG i = 0; sc == S_OK && i < n; ++i) sc = CopyRestriction(in.res.resAnd.lpRes[i], &out->res.resAnd.lpRes[i], parent);
      return sc;
    }
    case RES_NOT: {
      SCODE sc = MAPIAllocateMore(sizeof(SRestriction), parent, reinterpret_cast<void**>(&out->res.resNot.lpRes));
      return sc == S_OK ? CopyRestriction(*in.res.resNot.lpRes, out->res.resNot.lpRes, parent) : sc;
    }
    case RES_COMMENT: {
      // The properties attached to a comment play no part in matching, so they are dropped.
      // Keeping the flat copy's pointer would tie this tree to the caller's memory.
      out->res.resComment.cValues = 0;
      out->res.resComment.lpProp = nullptr;
      if (!in.res.resComment.lpRes) return S_OK;
      SCODE sc = MAPIAllocateMore(sizeof(SRestriction), parent, reinterpret_cast<void**>(&out->res.resComment.lpRes));
      return sc == S_OK ? CopyRestriction(*in.res.resComment.lpRes, out->res.resComment.lpRes, parent) : sc;
    }
    case RES_CONTENT:
    case RES_PROPERTY: {
      LPSPropValue* slot = in.rt == RES_CONTENT ? &out->res.resContent.lpProp : &out->res.resProperty.lpProp;
      const SPropValue* src = in.rt == RES_CONTENT ? in.res.resContent.lpProp : in.res.resProperty.lpProp;
      Value v;
      // Going through Value reuses the deep copy that FromSProp and ToSProp already make for
      // strings, binaries and arrays. ToSProp rebuilds the tag from the id and the value's type.
      if (!FromSProp(*src, &v)) return MAPI_E_INVALID_PARAMETER;
      SCODE sc = MAPIAllocateMore(sizeof(SPropValue), parent, reinterpret_cast<void**>(slot));
      return sc == S_OK ? ToSProp(PROP_ID(src->ulPropTag), v, *slot, parent) : sc;
    }
    default:
      return S_OK;
  }
}

}  // namespace

// The root is also the parent of every further allocation, so freeing it releases the whole tree,
// half-built ones included. get() returns nullptr both for a null argument and after a failed
// copy; a caller that passed a restriction has to test it to notice the failure.
OwnedRestriction::OwnedRestriction(const SRestriction* res) {
  if (!res) return;
  if (MAPIAllocateBuffer(sizeof(SRestriction), reinterpret_cast<void**>(&root_)) != S_OK) return;
  if (CopyRestriction(*res, root_, root_) != S_OK) {
    MAPIFreeBuffer(root_);
    root_ = nullptr;
  }
}
OwnedRestriction::~OwnedRestriction() { MAPIFreeBuffer(root_); }
// Taking the pointer and leaving null behind keeps one owner per buffer, so the tree is not freed
// twice.
OwnedRestriction::OwnedRestriction(OwnedRestriction&& o) noexcept : root_(std::exchange(o.root_, nullptr)) {}
OwnedRestriction& OwnedRestriction::operator=(OwnedRestriction&& o) noexcept {
  // Without this test, assigning an object to itself would free the tree and then keep the
  // dangling pointer.
  if (this != &o) {
    MAPIFreeBuffer(root_);
    root_ = std::exchange(o.root_, nullptr);
  }
  return *this;
}

// The texts are literals and must not be freed. A code without a text gives nullptr, which
// MakeLastError relies on to decide whether there is anything to report.
const char* ErrorText(HRESULT hr) {
  switch (hr) {
    case MAPI_E_CALL_FAILED: return "The call failed.";
    case MAPI_E_NOT_ENOUGH_MEMORY: return "Not enough memory.";
    case MAPI_E_INVALID_PARAMETER: return "An argument is not valid.";
    case MAPI_E_INTERFACE_NOT_SUPPORTED: return "The interface is not supported.";
    case MAPI_E_NO_ACCESS: return "The object is open read-only or access is denied.";
    case MAPI_E_NO_SUPPORT: return "The operation is not supported.";
    case MAPI_E_UNKNOWN_FLAGS: return "Unknown flags.";
    case MAPI_E_INVALID_ENTRYID: return "The entry identifier is not valid.";
    case MAPI_E_INVALID_OBJECT: return "The object can no longer be used.";
    case MAPI_E_OBJECT_CHANGED: return "The object was changed by another instance since it was opened.";
    case MAPI_E_OBJECT_DELETED: return "The object was deleted.";
    case MAPI_E_NOT_FOUND: return "The object or property was not found.";
    case MAPI_E_LOGON_FAILED: return "The logon failed: unknown profile or unusable store.";
    case MAPI_E_TOO_COMPLEX: return "The restriction or sort order is not supported.";
    case MAPI_E_CORRUPT_STORE: return "The message store could not be read or written.";
    case MAPI_E_DISK_ERROR: return "The message store could not be written.";
    case MAPI_E_BAD_VALUE: return "A property value is not valid.";
    case MAPI_E_INVALID_TYPE: return "The property type is not supported.";
    case MAPI_E_COLLISION: return "A folder of that name exists already.";
    case MAPI_E_NOT_INITIALIZED: return "MAPIInitialize has not been called.";
    case MAPI_E_HAS_FOLDERS: return "The folder holds subfolders.";
    case MAPI_E_HAS_MESSAGES: return "The folder holds messages.";
    case MAPI_E_FOLDER_CYCLE: return "A folder cannot be moved into itself or its subfolders.";
    case MAPI_E_NOT_IN_QUEUE: return "The message is not submitted.";
    case MAPI_E_END_OF_SESSION: return "The session has been logged off.";
    case MAPI_E_AMBIGUOUS_RECIP: return "The name could not be resolved.";
    case MAPI_E_BAD_CHARWIDTH: return "Wide-character texts are not supported here.";
    case MAPI_E_TABLE_TOO_BIG: return "The table has more rows than asked for.";
    case MAPI_E_UNKNOWN_ENTRYID: return "The entry identifier is unknown.";
    default: return nullptr;
  }
}

// Puts the context before the code's text: "Save" with MAPI_E_NO_SUPPORT reads "Save: The
// operation is not supported." If one part is missing, the other stands alone without the colon.
// S_OK with a null *out means there is nothing to say, so callers have to test both.
HRESULT MakeLastError(HRESULT hr, const std::string& context, ULONG flags, LPMAPIERROR* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (flags & MAPI_UNICODE) return MAPI_E_BAD_CHARWIDTH;
  const char* base = ErrorText(hr);
  if (!base && context.empty()) return S_OK;
  std::string text = base ? base : "";
  if (!context.empty()) text = context + (text.empty() ? "" : ": ") + text;
  static const char kComponent[] = "message store";
  LPMAPIERROR err = nullptr;
  if (MAPIAllocateBuffer(sizeof(MAPIERROR), reinterpret_cast<void**>(&err)) != S_OK) return MAPI_E_NOT_ENOUGH_MEMORY;
  char* t = nullptr;
  char* c = nullptr;
  // Both strings are tied to err, so one MAPIFreeBuffer on the result releases all three blocks,
  // here and for the caller. *out is set just at the end and never shows a half-built answer.
  if (MAPIAllocateMore(static_cast<ULONG>(text.size() + 1), err, reinterpret_cast<void**>(&t)) != S_OK ||
      MAPIAllocateMore(sizeof kComponent, err, reinterpret_cast<void**>(&c)) != S_OK) {
    MAPIFreeBuffer(err);
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  std::memcpy(t, text.c_str(), text.size() + 1);
  std::memcpy(c, kComponent, sizeof kComponent);
  err->ulVersion = MAPI_ERROR_VERSION;
  err->lpszError = t;
  err->lpszComponent = c;
  err->ulLowLevelError = static_cast<ULONG>(hr);
  *out = err;
  return S_OK;
}

// A null array and an array of no tags both give an empty vector, so a caller to whom the
// difference matters has to test the pointer itself.
std::vector<ULONG> TagsOf(const SPropTagArray* tags) {
  if (!tags) return {};
  return std::vector<ULONG>(tags->aulPropTag, tags->aulPropTag + tags->cValues);
}

// An empty vector still produces an array, with cValues 0, so a null *out means the allocation
// failed. The caller owns the buffer.
HRESULT NewTagArray(const std::vector<ULONG>& tags, LPSPropTagArray* out) {
  *out = nullptr;
  LPSPropTagArray a = nullptr;
  if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(tags.size())), reinterpret_cast<void**>(&a)) != S_OK)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  a->cValues = static_cast<ULONG>(tags.size());
  if (!tags.empty()) std::memcpy(a->aulPropTag, tags.data(), tags.size() * sizeof(ULONG));
  *out = a;
  return S_OK;
}

// A null name becomes an empty string, so the result does not tell the two apart.
std::string ToUtf8(const wchar_t* w) { return w ? WideToUtf8(w) : std::string(); }

std::wstring FromUtf8(const std::string& s) { return Utf8ToWide(s); }

}  // namespace cvplatform::mapi::detail
