// The folder permission text: entries joined by "#", each entry six fields
// joined by ":" (kind, folder right, object read right, object write right,
// object delete right, entity), for example
// "admin_user:128:128:128:128:u7#group:0:2:2:0:g3". TPermissions converts
// between the text and its entries; what the rights mean is not its business.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TPermissions {
 public:
  // An instance with n empty slots, to be filled with AddEntry.
  explicit TPermissions(int32_t n);
  // An instance holding the entries of a permission text, one slot each; the
  // empty text has none.
  static TPermissions CreateFromText(std::string_view text);

  // Index of the last slot; -1 when there are none.
  int32_t LastIndex() const;
  // Splits slot i at ":" into its six fields; pieces after the sixth are
  // ignored (so an entity containing ":" comes back cut there). Throws
  // std::out_of_range when i is not a slot or the slot has fewer than six pieces.
  void GetEntry(int32_t i, std::string& kind, std::string& folder, std::string& read, std::string& write,
                std::string& del, std::string& entity) const;
  // Fills the next slot with the six fields joined by ":". An entry beyond the
  // slots made by the constructor gets a new slot, so nothing is lost.
  void AddEntry(std::string_view kind, std::string_view folder, std::string_view read, std::string_view write,
                std::string_view del, std::string_view entity);
  // All slots, unfilled ones included, joined by "#".
  std::string Text() const;

  // Appends to list the pieces of text between occurrences of the first
  // character of separator; a separator at the end, or two adjacent ones, give
  // empty pieces. Appends nothing when list is null, text or separator empty.
  static void SplitString(std::string_view text, std::string_view separator, std::vector<std::string>* list);

 private:
  int32_t count = 0;                 // slots filled by AddEntry
  std::vector<std::string> entries;  // the slots; their number is the capacity
};
