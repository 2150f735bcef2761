// Reading the answer to an item fetch: a multistatus document whose root has
// one D:response per object. Each response names the object in D:href and
// carries its cv: elements in the first child of its D:propstat (D:prop).
//
// An element that is read without a default and is missing, or a value that
// must be a number and is not, raises EResponseError: the caller skips that
// one object and goes on with the others.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/TxmlParserMS.h"

class EResponseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The response at the 1-based index.
const TxmlNode& FetchResponse(const TxmlNode& root, int index);
// The D:prop of that response: the first child of its D:propstat.
const TxmlNode& FetchResponseProp(const TxmlNode& root, int index);
// The text of its D:href: the object's server id.
std::string FetchResponseHref(const TxmlNode& root, int index);

// The first child of prop with that qualified name (letter case ignored);
// nullptr when there is none.
const TxmlNode* FetchElement(const TxmlNode& prop, std::string_view name);
// The first child of prop with the name of element, a child of prop (letter
// case ignored): element itself unless an earlier child has its name.
const TxmlNode& FirstOccurrence(const TxmlNode& prop, const TxmlNode& element);
// FirstOccurrence for a walk over the children of prop in their order, at
// one look-up per child: each child the walk reaches is noted, and gets the
// first child noted with its name (letter case ignored). A walk that passes
// over children notes every child whose name could be another's.
class TFirstOccurrences {
 public:
  explicit TFirstOccurrences(const TxmlNode& prop) : prop_(prop) {}
  const TxmlNode& Note(const TxmlNode& element);

 private:
  // Open addressing; beyond half full, FirstOccurrence reads the children.
  static constexpr size_t kSlots = 256;
  const TxmlNode& prop_;
  std::array<const TxmlNode*, kSlots> slots_{};
  size_t count_ = 0;
};
// Its text; empty when the element is missing.
std::string FetchElementText(const TxmlNode& prop, std::string_view name);
// Its text; EResponseError when the element is missing.
std::string RequiredElementText(const TxmlNode& prop, std::string_view name);

// The local name of a server element: "cv:title" gives "title"; a name in
// another namespace (or none) gives the empty text.
std::string_view ServerFieldName(const TxmlNode& element);

// The decimal number in text; EResponseError naming what when it is not one
// (or does not fit).
int64_t FetchNumber(std::string_view text, std::string_view what);
// The same within 32 bits: server object and folder ids.
int32_t FetchId(std::string_view text, std::string_view what);

// The text with every "," replaced by ";": the server's categories as the
// store keeps them.
std::string CategoriesFromServer(std::string text);
