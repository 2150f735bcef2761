// The field assignments of the host's item commands, "NAME=VALUE", named as
// a store dump names properties:
//   PR_SUBJECT="Team meeting"                     a property of the list of known tags
//   0x3A06001E=Erik                               a tag by number
//   PSETID_Appointment:0x820D=2026-01-07T10:00Z   a named property by set and number
//   PS_PUBLIC_STRINGS:Keywords:MV_STRING8=Work    a named property by set and name
// A named property's type follows a third ":" (STRING8, LONG, BOOLEAN,
// DOUBLE, SYSTIME, BINARY, MV_STRING8, MV_LONG, MV_BINARY); without one it
// is read off the value: true or false, a time (YYYY-MM-DD HH:MM[:SS] with
// "T" or a blank, then "Z", " UTC" or nothing: UTC), a whole number, else
// text. BINARY values are hexadecimal digits, or "oneoff:NAME <ADDRESS>" for
// the one-off entry id of an SMTP address. A multi-valued property takes
// each assignment of its name as one more value. An empty value removes the
// property.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/mapi/mapi.h"

namespace cvhost {

// The tag of a property named as above (without "=VALUE"); a named one
// without a type gets untyped_as. 0 with the reason in error when the name
// is unknown (named properties are made when new).
ULONG ResolveTag(IMAPIProp* object, const std::string& name, ULONG untyped_as, std::string& error);

class PropValues {
 public:
  // Reads the assignments for object (named properties are looked up on it,
  // and made when new); address_book makes one-off entry ids. False with the
  // reason in error when an assignment cannot be read.
  bool Parse(IMAPIProp* object, IAddrBook* address_book, const std::vector<std::string>& assignments,
             std::string& error);

  // The values to set and the tags to remove.
  std::vector<SPropValue>& values() { return values_; }
  std::vector<ULONG>& removed() { return removed_; }

  // Sets the values and removes the removed ones on object (not saved).
  HRESULT ApplyTo(IMAPIProp* object);

 private:
  std::vector<SPropValue> values_;
  std::vector<ULONG> removed_;
  // Storage the values point into.
  std::deque<std::string> texts_;
  std::deque<std::vector<LPSTR>> text_lists_;
  std::deque<std::vector<LONG>> long_lists_;
  std::deque<std::vector<SBinary>> binary_lists_;
};

}  // namespace cvhost
