/*
 * Finds the parts of a multistatus answer and turns their text into values for the code that
 * applies fetched items. The readers go from the root to a response and on to its D:prop, whose
 * children are then looked up by name. Returned references and pointers lead into the parsed tree,
 * so they hold only while it lives.
 */
#include "sync/FetchAnswer.h"

#include <algorithm>

#include "core/Unit_TimeZone.h"
#include "core/mapi/typed_props.h"
#include "core/number_text.h"
#include "platform/common/text.h"

const TxmlNode& FetchResponse(const TxmlNode& root, int index) {
  if (index < 1 || index > root.ChildCount())
    throw EResponseError("no response " + std::to_string(index));
  return *root.Child(index);
}

// The first child of D:propstat is taken whatever its name; Child counts from 1, as index does.
const TxmlNode& FetchResponseProp(const TxmlNode& root, int index) {
  const TxmlNode& response = FetchResponse(root, index);
  const TxmlNode* propstat = response.FindChild("D:propstat");
  if (!propstat) throw EResponseError("response " + std::to_string(index) + " without D:propstat");
  if (propstat->ChildCount() < 1) throw EResponseError("response " + std::to_string(index) + " without D:prop");
  return *propstat->Child(1);
}

std::string FetchResponseHref(const TxmlNode& root, int index) {
  const TxmlNode* href = FetchResponse(root, index).FindChild("D:href");
  if (!href) throw EResponseError("response " + std::to_string(index) + " without D:href");
  return href->Text;
}

const TxmlNode* FetchElement(const TxmlNode& prop, std::string_view name) { return prop.FindChild(name); }

const TxmlNode& FirstOccurrence(const TxmlNode& prop, const TxmlNode& element) {
  // Only the children before element are compared.
  for (const auto& child : prop.Children) {
    if (child.get() == &element) return element;
    if (cvplatform::SameTextIgnoringCase(child->Name, element.Name)) return *child;
  }
  return element;
}

const TxmlNode& TFirstOccurrences::Note(const TxmlNode& element) {
  // The table takes at most 128 of its 256 slots. This keeps probing short and guarantees an empty
  // slot, without which the loop below might not end.
  if (count_ >= kSlots / 2) return FirstOccurrence(prop_, element);
  uint64_t hash = 14695981039346656037ull;
  // Letters are lowered before hashing, so names differing only in case start at the same slot.
  for (char c : element.Name) hash = (hash ^ static_cast<unsigned char>(cvplatform::AsciiLower(c))) * 1099511628211ull;
  // The mask wraps the probe: after slot 255 comes slot 0.
  for (size_t i = hash & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
    if (!slots_[i]) {
      slots_[i] = &element;
      ++count_;
      return element;
    }
    if (cvplatform::SameTextIgnoringCase(slots_[i]->Name, element.Name)) return *slots_[i];
  }
}

// A missing element and an empty one look alike here; RequiredElementText tells them apart.
std::string FetchElementText(const TxmlNode& prop, std::string_view name) {
  const TxmlNode* element = prop.FindChild(name);
  return element ? element->Text : std::string();
}

std::string RequiredElementText(const TxmlNode& prop, std::string_view name) {
  const TxmlNode* element = prop.FindChild(name);
  if (!element) throw EResponseError("missing " + std::string(name));
  return element->Text;
}

// The result is a view into the element's own name and must not outlive it. A bare "cv:" also
// gives the empty text.
std::string_view ServerFieldName(const TxmlNode& element) {
  std::string_view name = element.Name;
  if (name.size() < 3 || (name[0] != 'c' && name[0] != 'C') || (name[1] != 'v' && name[1] != 'V') || name[2] != ':')
    return {};
  return name.substr(3);
}

int64_t FetchNumber(std::string_view text, std::string_view what) {
  if (auto n = ParseServerTime(text)) return *n;
  throw EResponseError(std::string(what) + " is not a number: \"" + std::string(text) + "\"");
}

int32_t FetchId(std::string_view text, std::string_view what) {
  if (auto n = ParseItemInt32(text)) return *n;
  throw EResponseError(std::string(what) + " is not a number: \"" + std::string(text) + "\"");
}

// Only the separator changes, so "A, B" becomes "A; B" with its space kept.
std::string CategoriesFromServer(std::string text) {
  std::replace(text.begin(), text.end(), ',', ';');
  return text;
}
