// Basic types, result codes, flags and structures of the message-store API.
// Shapes follow the platform's API so that the system's code reads the same;
// the declarations and their layout are our own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/com.h"

// ---------------------------------------------------------------------------
// Scalar types
using BYTE = uint8_t;
using LPBYTE = BYTE*;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using LPLONG = LONG*;
using LPULONG = ULONG*;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using BOOL = int;
using SCODE = HRESULT;
using ULONG_PTR = uintptr_t;
using CHAR = char;
using LPSTR = char*;
using LPCSTR = const char*;
using WCHAR = wchar_t;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPVOID = void*;
using LPGUID = GUID*;
using LPCIID = const IID*;
using LPUNKNOWN = IUnknown*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// 100-nanosecond intervals since 1601-01-01 UTC, split in two halves.
struct FILETIME {
  // The halves are joined as high shifted left by 32, or-ed with low, as Time does in the dump.
  // Widen the high half to 64 bits before the shift, or its bits are lost.
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

struct LARGE_INTEGER {
  LONGLONG QuadPart;
};
struct ULARGE_INTEGER {
  ULONGLONG QuadPart;
};

// 16 bytes naming a provider, a profile section or a store.
struct MAPIUID {
  BYTE ab[16];
};
using LPMAPIUID = MAPIUID*;

// ---------------------------------------------------------------------------
// Result codes
constexpr HRESULT MAPI_E_CALL_FAILED = E_FAIL;
// These names share their values with the general COM codes, so a comparison with either name
// gives the same result, but a switch cannot have a case for both.
constexpr HRESULT MAPI_E_NOT_ENOUGH_MEMORY = E_OUTOFMEMORY;
constexpr HRESULT MAPI_E_INVALID_PARAMETER = E_INVALIDARG;
constexpr HRESULT MAPI_E_INTERFACE_NOT_SUPPORTED = E_NOINTERFACE;
constexpr HRESULT MAPI_E_NO_ACCESS = E_ACCESSDENIED;

// The top bit marks a failure, which is what FAILED tests. The next bits hold facility 4, and the
// low 16 bits the code itself: 0x80040102 is failure, facility 4, code 0x102.
constexpr HRESULT MAPI_E_NO_SUPPORT = MakeHResult(0x80040102);
constexpr HRESULT MAPI_E_BAD_CHARWIDTH = MakeHResult(0x80040103);
constexpr HRESULT MAPI_E_STRING_TOO_LONG = MakeHResult(0x80040105);
constexpr HRESULT MAPI_E_UNKNOWN_FLAGS = MakeHResult(0x80040106);
constexpr HRESULT MAPI_E_INVALID_ENTRYID = MakeHResult(0x80040107);
constexpr HRESULT MAPI_E_INVALID_OBJECT = MakeHResult(0x80040108);
constexpr HRESULT MAPI_E_OBJECT_CHANGED = MakeHResult(0x80040109);
constexpr HRESULT MAPI_E_OBJECT_DELETED = MakeHResult(0x8004010A);
constexpr HRESULT MAPI_E_BUSY = MakeHResult(0x8004010B);
constexpr HRESULT MAPI_E_NOT_ENOUGH_DISK = MakeHResult(0x8004010D);
constexpr HRESULT MAPI_E_NOT_ENOUGH_RESOURCES = MakeHResult(0x8004010E);
constexpr HRESULT MAPI_E_NOT_FOUND = MakeHResult(0x8004010F);
constexpr HRESULT MAPI_E_VERSION = MakeHResult(0x80040110);
constexpr HRESULT MAPI_E_LOGON_FAILED = MakeHResult(0x80040111);
constexpr HRESULT MAPI_E_SESSION_LIMIT = MakeHResult(0x80040112);
constexpr HRESULT MAPI_E_USER_CANCEL = MakeHResult(0x80040113);
constexpr HRESULT MAPI_E_UNABLE_TO_ABORT = MakeHResult(0x80040114);
constexpr HRESULT MAPI_E_NETWORK_ERROR = MakeHResult(0x80040115);
constexpr HRESULT MAPI_E_DISK_ERROR = MakeHResult(0x80040116);
constexpr HRESULT MAPI_E_TOO_COMPLEX = MakeHResult(0x80040117);
constexpr HRESULT MAPI_E_BAD_COLUMN = MakeHResult(0x80040118);
constexpr HRESULT MAPI_E_EXTENDED_ERROR = MakeHResult(0x80040119);
constexpr HRESULT MAPI_E_COMPUTED = MakeHResult(0x8004011A);
constexpr HRESULT MAPI_E_CORRUPT_DATA = MakeHResult(0x8004011B);
constexpr HRESULT MAPI_E_UNCONFIGURED = MakeHResult(0x8004011C);
constexpr HRESULT MAPI_E_END_OF_SESSION = MakeHResult(0x80040200);
constexpr HRESULT MAPI_E_UNKNOWN_ENTRYID = MakeHResult(0x80040201);
constexpr HRESULT MAPI_E_MISSING_REQUIRED_COLUMN = MakeHResult(0x80040202);
constexpr HRESULT MAPI_E_BAD_VALUE = MakeHResult(0x80040301);
constexpr HRESULT MAPI_E_INVALID_TYPE = MakeHResult(0x80040302);
constexpr HRESULT MAPI_E_TYPE_NO_SUPPORT = MakeHResult(0x80040303);
constexpr HRESULT MAPI_E_UNEXPECTED_TYPE = MakeHResult(0x80040304);
constexpr HRESULT MAPI_E_TOO_BIG = MakeHResult(0x80040305);
constexpr HRESULT MAPI_E_DECLINE_COPY = MakeHResult(0x80040306);
constexpr HRESULT MAPI_E_UNEXPECTED_ID = MakeHResult(0x80040307);
constexpr HRESULT MAPI_E_UNABLE_TO_COMPLETE = MakeHResult(0x80040400);
constexpr HRESULT MAPI_E_TIMEOUT = MakeHResult(0x80040401);
constexpr HRESULT MAPI_E_TABLE_EMPTY = MakeHResult(0x80040402);
constexpr HRESULT MAPI_E_TABLE_TOO_BIG = MakeHResult(0x80040403);
constexpr HRESULT MAPI_E_INVALID_BOOKMARK = MakeHResult(0x80040405);
constexpr HRESULT MAPI_E_WAIT = MakeHResult(0x80040500);
constexpr HRESULT MAPI_E_CANCEL = MakeHResult(0x80040501);
constexpr HRESULT MAPI_E_NOT_ME = MakeHResult(0x80040502);
constexpr HRESULT MAPI_E_CORRUPT_STORE = MakeHResult(0x80040600);
constexpr HRESULT MAPI_E_NOT_IN_QUEUE = MakeHResult(0x80040601);
constexpr HRESULT MAPI_E_NO_SUPPRESS = MakeHResult(0x80040602);
constexpr HRESULT MAPI_E_COLLISION = MakeHResult(0x80040604);
constexpr HRESULT MAPI_E_NOT_INITIALIZED = MakeHResult(0x80040605);
constexpr HRESULT MAPI_E_NON_STANDARD = MakeHResult(0x80040606);
constexpr HRESULT MAPI_E_NO_RECIPIENTS = MakeHResult(0x80040607);
constexpr HRESULT MAPI_E_SUBMITTED = MakeHResult(0x80040608);
constexpr HRESULT MAPI_E_HAS_FOLDERS = MakeHResult(0x80040609);
constexpr HRESULT MAPI_E_HAS_MESSAGES = MakeHResult(0x8004060A);
constexpr HRESULT MAPI_E_FOLDER_CYCLE = MakeHResult(0x8004060B);
constexpr HRESULT MAPI_E_AMBIGUOUS_RECIP = MakeHResult(0x80040700);

// Warnings have the top bit clear, so SUCCEEDED accepts them and the output of the call is valid.
// Code that needs a complete result must compare with the warning by name.
constexpr HRESULT MAPI_W_NO_SERVICE = MakeHResult(0x00040203);
constexpr HRESULT MAPI_W_ERRORS_RETURNED = MakeHResult(0x00040380);
constexpr HRESULT MAPI_W_POSITION_CHANGED = MakeHResult(0x00040481);
constexpr HRESULT MAPI_W_APPROX_COUNT = MakeHResult(0x00040482);
constexpr HRESULT MAPI_W_PARTIAL_COMPLETION = MakeHResult(0x00040680);

// ---------------------------------------------------------------------------
// Property types and tags
constexpr ULONG PT_UNSPECIFIED = 0x0000;
constexpr ULONG PT_NULL = 0x0001;
constexpr ULONG PT_I2 = 0x0002;
constexpr ULONG PT_SHORT = PT_I2;
constexpr ULONG PT_LONG = 0x0003;
constexpr ULONG PT_I4 = PT_LONG;
constexpr ULONG PT_R4 = 0x0004;
constexpr ULONG PT_DOUBLE = 0x0005;
constexpr ULONG PT_R8 = PT_DOUBLE;
constexpr ULONG PT_CURRENCY = 0x0006;
constexpr ULONG PT_APPTIME = 0x0007;
// Takes the place of the real type when a value could not be delivered: the id stays, and Value
// holds an error code. A requested 0x0037001E then comes back as 0x0037000A.
constexpr ULONG PT_ERROR = 0x000A;
constexpr ULONG PT_BOOLEAN = 0x000B;
constexpr ULONG PT_OBJECT = 0x000D;
constexpr ULONG PT_I8 = 0x0014;
constexpr ULONG PT_LONGLONG = PT_I8;
constexpr ULONG PT_STRING8 = 0x001E;
// Strings of this type are in the wide pointer of the union and those of PT_STRING8 in the 8-bit
// one, so the two must not be read through each other's member.
constexpr ULONG PT_UNICODE = 0x001F;
constexpr ULONG PT_SYSTIME = 0x0040;
constexpr ULONG PT_CLSID = 0x0048;
constexpr ULONG PT_BINARY = 0x0102;
// Or-ed to a single-value type to mean a counted array of it: 0x1000 with PT_LONG gives 0x1003,
// with PT_BINARY 0x1102.
constexpr ULONG MV_FLAG = 0x1000;
constexpr ULONG PT_MV_LONG = MV_FLAG | PT_LONG;
constexpr ULONG PT_MV_DOUBLE = MV_FLAG | PT_DOUBLE;
constexpr ULONG PT_MV_I8 = MV_FLAG | PT_I8;
constexpr ULONG PT_MV_STRING8 = MV_FLAG | PT_STRING8;
constexpr ULONG PT_MV_SYSTIME = MV_FLAG | PT_SYSTIME;
constexpr ULONG PT_MV_CLSID = MV_FLAG | PT_CLSID;
constexpr ULONG PT_MV_BINARY = MV_FLAG | PT_BINARY;

constexpr ULONG PROP_TYPE_MASK = 0x0000FFFF;
// The low half of a tag is the type and the high half the id: 0x8001001E has type 0x001E, a
// string, and id 0x8001.
constexpr ULONG PROP_TYPE(ULONG tag) { return tag & PROP_TYPE_MASK; }
constexpr ULONG PROP_ID(ULONG tag) { return tag >> 16; }
// The type must fit in 16 bits, since higher bits would be or-ed into the id.
constexpr ULONG PROP_TAG(ULONG type, ULONG id) { return (id << 16) | type; }
// Keeps the id and replaces the type, for instance to ask for the same property as another string
// type: 0x0037001E with PT_UNICODE becomes 0x0037001F.
constexpr ULONG CHANGE_PROP_TYPE(ULONG tag, ULONG type) { return (tag & 0xFFFF0000u) | type; }
constexpr ULONG PROP_ID_NULL = 0;
constexpr ULONG PROP_ID_INVALID = 0xFFFF;
constexpr ULONG PR_NULL = PROP_TAG(PT_NULL, PROP_ID_NULL);
// Named properties are mapped to ids from here on.
constexpr ULONG MIN_NAMED_PROP_ID = 0x8000;
// One below PROP_ID_INVALID, which leaves 32767 ids for named properties, 0x8000 to 0xFFFE.
constexpr ULONG MAX_NAMED_PROP_ID = 0xFFFE;

// ---------------------------------------------------------------------------
// Property values
struct SBinary {
  // Length in bytes. The data may contain zeros and has no terminator, so this count alone marks
  // its end.
  ULONG cb;
  LPBYTE lpb;
};
using LPSBinary = SBinary*;

// The array structures that follow share one form, a count and a pointer to that many elements.
// The pointer may be followed only for indexes below cValues, so an empty array needs no valid
// pointer.
struct SLongArray {
  ULONG cValues;
  LONG* lpl;
};
struct SDoubleArray {
  ULONG cValues;
  double* lpdbl;
};
struct SLargeIntegerArray {
  ULONG cValues;
  LONGLONG* lpli;
};
struct SDateTimeArray {
  ULONG cValues;
  FILETIME* lpft;
};
struct SGuidArray {
  ULONG cValues;
  GUID* lpguid;
};
struct SBinaryArray {
  ULONG cValues;
  SBinary* lpbin;
};
struct SLPSTRArray {
  ULONG cValues;
  LPSTR* lppszA;
};
using ENTRYLIST = SBinaryArray;
using LPENTRYLIST = ENTRYLIST*;

// The union does not record which member was written; the type in the tag of the enclosing
// SPropValue does. Whoever fills in a value must set tag and member together, since a reader who
// follows a wrong type would take a number for a pointer.
union PV {
  short i;
  LONG l;
  ULONG ul;
  float flt;
  double dbl;
  // Two bytes wide, not a C++ bool. Test it for nonzero, as the dump does, rather than comparing
  // it with TRUE.
  unsigned short b;
  double at;
  FILETIME ft;
  LPSTR lpszA;
  SBinary bin;
  LPWSTR lpszW;
  LPGUID lpguid;
  LONGLONG li;
  SLongArray MVl;
  SDoubleArray MVdbl;
  SLargeIntegerArray MVli;
  SDateTimeArray MVft;
  SGuidArray MVguid;
  SBinaryArray MVbin;
  SLPSTRArray MVszA;
  SCODE err;
  LONG x;
};

// One property: the tag says what it is and how to read Value. Strings, binaries and arrays are
// only pointed to, so copying the struct does not copy their data.
struct SPropValue {
  ULONG ulPropTag;
  // Carries no data. With the tag it fills 8 bytes, so that Value starts at an offset that suits
  // its 8-byte members.
  ULONG dwAlignPad;
  PV Value;
};
using LPSPropValue = SPropValue*;

// The single element stands for the first of cValues tags that follow each other in memory. sizeof
// covers just one, so longer arrays take their size from CbNewSPropTagArray.
struct SPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[1];
};
using LPSPropTagArray = SPropTagArray*;
// Three tags need 4 + 3 * 4 = 16 bytes.
constexpr size_t CbNewSPropTagArray(size_t n) { return offsetof(SPropTagArray, aulPropTag) + n * sizeof(ULONG); }
// A tag array of a fixed size on the stack: SizedSPropTagArray(2, cols) = {2, {A, B}};
#define SizedSPropTagArray(n, name) \
  struct _SPropTagArray_##name {    \
    ULONG cValues;                  \
    ULONG aulPropTag[n];            \
  } name

// ulIndex is the position in the array the caller passed, which tells which of its properties was
// refused and why.
struct SPropProblem {
  ULONG ulIndex;
  ULONG ulPropTag;
  SCODE scode;
};
// Reports single properties that failed in a call that succeeded as a whole, so a good result code
// alone does not prove that each value was set.
struct SPropProblemArray {
  ULONG cProblem;
  SPropProblem aProblem[1];
};
using LPSPropProblemArray = SPropProblemArray*;

// ---------------------------------------------------------------------------
// Rows and address lists. A row set owns one MAPI buffer per row (lpProps)
// besides its own; FreeProws releases all of them. Address lists likewise.
struct SRow {
  // Matches ulReserved1 of ADRENTRY. The two structures agree field by field, and so do the row
  // set and the address list built from them; a change to one must be made to the other.
  ULONG ulAdrEntryPad;
  ULONG cValues;
  LPSPropValue lpProps;
};
using LPSRow = SRow*;

struct SRowSet {
  ULONG cRows;
  SRow aRow[1];
};
using LPSRowSet = SRowSet*;
// offsetof includes any padding before the first row, which a sum of field sizes would miss. With
// 8-byte pointers a row takes 16 bytes and starts at offset 8, so three rows need 8 + 48 = 56
// bytes.
constexpr size_t CbNewSRowSet(size_t n) { return offsetof(SRowSet, aRow) + n * sizeof(SRow); }

struct ADRENTRY {
  ULONG ulReserved1;
  ULONG cValues;
  LPSPropValue rgPropVals;
};
using LPADRENTRY = ADRENTRY*;

// Has a variable length like SRowSet, and each entry owns a property buffer of its own. Freeing
// just the outer block would leak those.
struct ADRLIST {
  ULONG cEntries;
  ADRENTRY aEntries[1];
};
using LPADRLIST = ADRLIST*;
constexpr size_t CbNewADRLIST(size_t n) { return offsetof(ADRLIST, aEntries) + n * sizeof(ADRENTRY); }

// ---------------------------------------------------------------------------
// Entry identifiers: 4 flag bytes followed by provider-defined bytes.
struct ENTRYID {
  BYTE abFlags[4];
  BYTE ab[1];
};
using LPENTRYID = ENTRYID*;
// cb counts just the bytes after the flags: 20 provider bytes need 24 in all. The length passed
// along with an entry id covers the flags too.
constexpr size_t CbNewENTRYID(size_t cb) { return offsetof(ENTRYID, ab) + cb; }

// ---------------------------------------------------------------------------
// Named properties
constexpr ULONG MNID_ID = 0;
constexpr ULONG MNID_STRING = 1;

// A name is a property set plus a number or a string. Two names are the same only if set, kind and
// value all agree.
struct MAPINAMEID {
  LPGUID lpguid;
  // Must be checked before Kind is read: MNID_ID means lID, MNID_STRING means lpwstrName.
  ULONG ulKind;
  union {
    LONG lID;
    LPWSTR lpwstrName;
  } Kind;
};
using LPMAPINAMEID = MAPINAMEID*;

// ---------------------------------------------------------------------------
// Restrictions and sort orders
constexpr ULONG RES_AND = 0;
// These codes go into SRestriction::rt and select the member of its union, RES_OR for resOr and so
// on.
constexpr ULONG RES_OR = 1;
constexpr ULONG RES_NOT = 2;
constexpr ULONG RES_CONTENT = 3;
constexpr ULONG RES_PROPERTY = 4;
constexpr ULONG RES_COMPAREPROPS = 5;
constexpr ULONG RES_BITMASK = 6;
constexpr ULONG RES_SIZE = 7;
constexpr ULONG RES_EXIST = 8;
constexpr ULONG RES_SUBRESTRICTION = 9;
constexpr ULONG RES_COMMENT = 10;

// The property of the row is on the left side of the comparison, so RELOP_GE keeps rows whose
// value is at least the given one.
constexpr ULONG RELOP_LT = 0;
constexpr ULONG RELOP_LE = 1;
constexpr ULONG RELOP_GT = 2;
constexpr ULONG RELOP_GE = 3;
constexpr ULONG RELOP_EQ = 4;
constexpr ULONG RELOP_NE = 5;
constexpr ULONG RELOP_RE = 6;

constexpr ULONG FL_FULLSTRING = 0x00000;
// The low 16 bits choose one way of matching and the higher bits loosen it, so they are combined:
// a substring match without regard to case is 0x10001. FL_FULLSTRING is 0 and cannot be tested
// with a bit mask.
constexpr ULONG FL_SUBSTRING = 0x00001;
constexpr ULONG FL_PREFIX = 0x00002;
constexpr ULONG FL_IGNORECASE = 0x10000;
constexpr ULONG FL_IGNORENONSPACE = 0x20000;
constexpr ULONG FL_LOOSE = 0x40000;

// The mask is applied to the property first: with mask 0x1, a value of 6 passes BMR_EQZ and a
// value of 7 passes BMR_NEZ.
constexpr ULONG BMR_EQZ = 0;
constexpr ULONG BMR_NEZ = 1;

// Declared ahead because the structures below point to restrictions while SRestriction contains
// those structures by value.
struct SRestriction;
using LPSRestriction = SRestriction*;

// lpRes points to cRes restrictions stored one after another, not to an array of pointers.
struct SAndRestriction {
  ULONG cRes;
  LPSRestriction lpRes;
};
struct SOrRestriction {
  ULONG cRes;
  LPSRestriction lpRes;
};
// Negates a single restriction, so there is no count.
struct SNotRestriction {
  ULONG ulReserved;
  LPSRestriction lpRes;
};
struct SContentRestriction {
  ULONG ulFuzzyLevel;
  ULONG ulPropTag;
  LPSPropValue lpProp;
};
struct SPropertyRestriction {
  ULONG relop;
  ULONG ulPropTag;
  LPSPropValue lpProp;
};
// Compares two properties of the same row, so it carries two tags and no value.
struct SComparePropsRestriction {
  ULONG relop;
  ULONG ulPropTag1;
  ULONG ulPropTag2;
};
struct SBitMaskRestriction {
  ULONG relBMR;
  ULONG ulPropTag;
  ULONG ulMask;
};
// Tests the size of the property's value in bytes, not the value itself.
struct SSizeRestriction {
  ULONG relop;
  ULONG ulPropTag;
  ULONG cb;
};
// Only the tag takes part; the reserved fields keep the structure at three words.
struct SExistRestriction {
  ULONG ulReserved1;
  ULONG ulPropTag;
  ULONG ulReserved2;
};
// Applies lpRes to the recipients or attachments of a message, with ulSubObject telling which of
// the two tables is meant.
struct SSubRestriction {
  ULONG ulSubObject;
  LPSRestriction lpRes;
};
// Matches exactly what lpRes matches. The cValues properties at lpProp just travel along as notes.
struct SCommentRestriction {
  ULONG cValues;
  LPSRestriction lpRes;
  LPSPropValue lpProp;
};

struct SRestriction {
  ULONG rt;
  union {
    SComparePropsRestriction resCompareProps;
    SAndRestriction resAnd;
    SOrRestriction resOr;
    SNotRestriction resNot;
    SContentRestriction resContent;
    SPropertyRestriction resProperty;
    SBitMaskRestriction resBitMask;
    SSizeRestriction resSize;
    SExistRestriction resExist;
    SSubRestriction resSub;
    SCommentRestriction resComment;
  } res;
};

constexpr ULONG TABLE_SORT_ASCEND = 0;
constexpr ULONG TABLE_SORT_DESCEND = 1;

struct SSortOrder {
  ULONG ulPropTag;
  ULONG ulOrder;
};
// aSort is a variable-length array in order of priority, the first key deciding before the second.
// The first cCategories keys form groups, so that count cannot exceed cSorts; a plain sort has 0
// there and in cExpanded.
struct SSortOrderSet {
  ULONG cSorts;
  ULONG cCategories;
  ULONG cExpanded;
  SSortOrder aSort[1];
};
using LPSSortOrderSet = SSortOrderSet*;

// ---------------------------------------------------------------------------
// Notifications
constexpr ULONG fnevCriticalError = 0x00000001;
// Each event is one bit, so a subscription can join several: created and deleted together are
// 0x0000000C.
constexpr ULONG fnevNewMail = 0x00000002;
constexpr ULONG fnevObjectCreated = 0x00000004;
constexpr ULONG fnevObjectDeleted = 0x00000008;
constexpr ULONG fnevObjectModified = 0x00000010;
constexpr ULONG fnevObjectMoved = 0x00000020;
constexpr ULONG fnevObjectCopied = 0x00000040;
constexpr ULONG fnevSearchComplete = 0x00000080;
constexpr ULONG fnevTableModified = 0x00000100;
constexpr ULONG fnevStatusObjectModified = 0x00000200;
constexpr ULONG fnevExtended = 0x80000000;

// Each id is a pair of length and pointer. The old ids matter for moves and copies, where the
// object has both a former and a new place.
struct OBJECT_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  ULONG ulObjType;
  ULONG cbParentID;
  LPENTRYID lpParentID;
  ULONG cbOldID;
  LPENTRYID lpOldID;
  ULONG cbOldParentID;
  LPENTRYID lpOldParentID;
  LPSPropTagArray lpPropTagArray;
};

struct ERROR_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  SCODE scode;
  ULONG ulFlags;
  // The word struct declares MAPIERROR here, before its definition further down; a pointer needs
  // no more than that.
  struct MAPIERROR* lpMAPIError;
};

// ulEventType decides which member of info is valid, so it has to be tested first.
struct NOTIFICATION {
  ULONG ulEventType;
  ULONG ulAlignPad;
  union {
    ERROR_NOTIFICATION err;
    OBJECT_NOTIFICATION obj;
  } info;
};
using LPNOTIFICATION = NOTIFICATION*;

// ---------------------------------------------------------------------------
// Error information (GetLastError)
constexpr ULONG MAPI_ERROR_VERSION = 0;
struct MAPIERROR {
  ULONG ulVersion;
  LPSTR lpszError;
  LPSTR lpszComponent;
  ULONG ulLowLevelError;
  ULONG ulContext;
};
using LPMAPIERROR = MAPIERROR*;

// ---------------------------------------------------------------------------
// Flags
constexpr ULONG MAPI_MODIFY = 0x00000001;
// Flag values have a meaning only within the call they are passed to. MAPI_ASSOCIATED and
// MAPI_USE_DEFAULT, for example, are both 0x40, and nothing but the call tells them apart.
constexpr ULONG MAPI_ACCESS_MODIFY = 0x00000001;
constexpr ULONG MAPI_CREATE = 0x00000002;
constexpr ULONG MAPI_DEFERRED_ERRORS = 0x00000008;
constexpr ULONG MAPI_BEST_ACCESS = 0x00000010;
constexpr ULONG MAPI_ASSOCIATED = 0x00000040;
// Asks for wide strings, or says that the strings passed in are wide. Without it they are 8-bit.
constexpr ULONG MAPI_UNICODE = 0x80000000;

// MAPILogonEx
constexpr ULONG MAPI_LOGON_UI = 0x00000001;
constexpr ULONG MAPI_NEW_SESSION = 0x00000002;
constexpr ULONG MAPI_ALLOW_OTHERS = 0x00000008;
constexpr ULONG MAPI_EXPLICIT_PROFILE = 0x00000010;
constexpr ULONG MAPI_EXTENDED = 0x00000020;
constexpr ULONG MAPI_USE_DEFAULT = 0x00000040;
constexpr ULONG MAPI_FORCE_DOWNLOAD = 0x00001000;
constexpr ULONG MAPI_SERVICE_UI_ALWAYS = 0x00002000;
// The dump's logon joins this with MAPI_EXTENDED and MAPI_NEW_SESSION to 0x8022, or 0x8062 when
// MAPI_USE_DEFAULT is added.
constexpr ULONG MAPI_NO_MAIL = 0x00008000;
constexpr ULONG MAPI_NT_SERVICE = 0x00010000;
constexpr ULONG MAPI_PASSWORD_UI = 0x00020000;
constexpr ULONG MAPI_TIMEOUT_SHORT = 0x00100000;

// MAPIInitialize
constexpr ULONG MAPI_INIT_VERSION = 0;
constexpr ULONG MAPI_MULTITHREAD_NOTIFICATIONS = 0x00000001;
struct MAPIINIT_0 {
  ULONG ulVersion;
  ULONG ulFlags;
};
using MAPIINIT = MAPIINIT_0;
using LPMAPIINIT = MAPIINIT*;

// SaveChanges
constexpr ULONG KEEP_OPEN_READONLY = 0x00000001;
constexpr ULONG KEEP_OPEN_READWRITE = 0x00000002;
// Saves even if the object was changed elsewhere since it was opened, and so overwrites that
// change, where a plain save would report MAPI_E_OBJECT_CHANGED.
constexpr ULONG FORCE_SAVE = 0x00000004;

// OpenMsgStore
constexpr ULONG MDB_NO_DIALOG = 0x00000001;
// Must be asked for to change a store; the dump passes 0 because it only reads.
constexpr ULONG MDB_WRITE = 0x00000004;
constexpr ULONG MDB_TEMPORARY = 0x00000020;
constexpr ULONG MDB_NO_MAIL = 0x00000080;

// Folders
constexpr ULONG FOLDER_ROOT = 0;
constexpr ULONG FOLDER_GENERIC = 1;
constexpr ULONG FOLDER_SEARCH = 2;
constexpr ULONG OPEN_IF_EXISTS = 0x00000001;
constexpr ULONG FOLDER_MOVE = 0x00000001;
constexpr ULONG FOLDER_DIALOG = 0x00000002;
constexpr ULONG COPY_SUBFOLDERS = 0x00000010;
constexpr ULONG DEL_FOLDERS = 0x00000004;
// Without this flag and DEL_FOLDERS, deleting a folder that still has contents is refused with
// MAPI_E_HAS_MESSAGES or MAPI_E_HAS_FOLDERS.
constexpr ULONG DEL_MESSAGES = 0x00000008;
constexpr ULONG MESSAGE_MOVE = 0x00000001;
constexpr ULONG MESSAGE_DIALOG = 0x00000002;

// Messages and recipients
constexpr ULONG MODRECIP_ADD = 0x00000002;
// Changing or removing finds the recipient by its row id, so the rows passed in must carry
// PR_ROWID.
constexpr ULONG MODRECIP_MODIFY = 0x00000004;
constexpr ULONG MODRECIP_REMOVE = 0x00000008;
constexpr ULONG MAPI_ORIG = 0;
constexpr ULONG MAPI_TO = 1;
constexpr ULONG MAPI_CC = 2;
constexpr ULONG MAPI_BCC = 3;
constexpr ULONG MSGFLAG_READ = 0x00000001;
constexpr ULONG MSGFLAG_UNMODIFIED = 0x00000002;
constexpr ULONG MSGFLAG_SUBMIT = 0x00000004;
constexpr ULONG MSGFLAG_UNSENT = 0x00000008;
constexpr ULONG MSGFLAG_HASATTACH = 0x00000010;
constexpr ULONG MSGFLAG_ASSOCIATED = 0x00000040;
constexpr ULONG FORCE_SUBMIT = 0x00000001;

// Attachments
constexpr ULONG NO_ATTACHMENT = 0;
constexpr ULONG ATTACH_BY_VALUE = 1;
constexpr ULONG ATTACH_BY_REFERENCE = 2;
constexpr ULONG ATTACH_BY_REF_RESOLVE = 3;
constexpr ULONG ATTACH_BY_REF_ONLY = 4;
// The content of such an attachment is a message object, opened through PR_ATTACH_DATA_OBJ and not
// read as bytes.
constexpr ULONG ATTACH_EMBEDDED_MSG = 5;
constexpr ULONG ATTACH_OLE = 6;

// Address book
constexpr ULONG MAPI_SEND_NO_RICH_INFO = 0x00010000;
constexpr ULONG MAPI_DIALOG = 0x00000008;
constexpr ULONG AB_NO_DIALOG = 0x00000001;
// Flags word of a one-off entry id (little-endian at offset 22).
constexpr WORD MAPI_ONE_OFF_NO_RICH_INFO = 0x0001;
// Says that the strings in the entry id are wide. Being little-endian, the word is stored as the
// bytes 00 80.
constexpr WORD MAPI_ONE_OFF_UNICODE = 0x8000;

// Object types
constexpr ULONG MAPI_STORE = 1;
// Object types are consecutive numbers, not bits, so they are compared for equality and never
// or-ed together.
constexpr ULONG MAPI_ADDRBOOK = 2;
constexpr ULONG MAPI_FOLDER = 3;
constexpr ULONG MAPI_ABCONT = 4;
constexpr ULONG MAPI_MESSAGE = 5;
constexpr ULONG MAPI_MAILUSER = 6;
constexpr ULONG MAPI_ATTACH = 7;
constexpr ULONG MAPI_DISTLIST = 8;
constexpr ULONG MAPI_PROFSECT = 9;
constexpr ULONG MAPI_STATUS = 10;
constexpr ULONG MAPI_SESSION = 11;

// Tables
constexpr ULONG TBL_ALL_COLUMNS = 0x00000001;
constexpr ULONG TBL_ASYNC = 0x00000001;
constexpr ULONG TBL_BATCH = 0x00000002;
constexpr ULONG TBL_NOADVANCE = 0x00000001;
using BOOKMARK = ULONG;
constexpr BOOKMARK BOOKMARK_BEGINNING = 0;
// The three fixed positions; other bookmark values come from the table that created them and mean
// nothing to another table.
constexpr BOOKMARK BOOKMARK_CURRENT = 1;
constexpr BOOKMARK BOOKMARK_END = 2;

// Store and resource flags
constexpr ULONG STATUS_DEFAULT_STORE = 0x00000002;

// Streams
constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;
constexpr DWORD STGM_READ = 0x00000000;
constexpr DWORD STGM_WRITE = 0x00000001;
// The access mode is a number in the low bits: read and write is 2, not a union of the two modes
// before it, and STGM_READ is 0. Testing for STGM_WRITE alone therefore misses streams opened for
// both.
constexpr DWORD STGM_READWRITE = 0x00000002;
constexpr DWORD STGM_CREATE = 0x00001000;
constexpr DWORD STGC_DEFAULT = 0;
constexpr DWORD STATFLAG_DEFAULT = 0;
constexpr DWORD STATFLAG_NONAME = 1;
// Stream errors use facility 3, and their low 16 bits are system error numbers: 0x80030005 carries
// 5, access denied.
constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHResult(0x80030001);
constexpr HRESULT STG_E_ACCESSDENIED = MakeHResult(0x80030005);
constexpr HRESULT STG_E_INVALIDPOINTER = MakeHResult(0x80030009);
constexpr HRESULT STG_E_MEDIUMFULL = MakeHResult(0x80030070);
constexpr HRESULT STG_E_READFAULT = MakeHResult(0x8003001E);
