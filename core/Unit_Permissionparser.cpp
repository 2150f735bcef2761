/*
 * Converts a permission list between its text form and single entries. Entries are joined by "#"
 * and the six fields of an entry by ":". Entries stay stored as text and are split only when
 * GetEntry reads them.
 */
#include "core/Unit_Permissionparser.h"

#include <algorithm>
#include <stdexcept>

// Prepares n empty entries for AddEntry to fill; a negative n gives none.
TPermissions::TPermissions(int32_t n) : entries(static_cast<size_t>(std::max(n, 0))) {}

TPermissions TPermissions::CreateFromText(std::string_view text) {
  TPermissions p(0);
  SplitString(text, "#", &p.entries);
  p.count = static_cast<int32_t>(p.entries.size());  // an entry added later goes behind them
  return p;
}

int32_t TPermissions::LastIndex() const { return static_cast<int32_t>(entries.size()) - 1; }

void TPermissions::GetEntry(int32_t i, std::string& kind, std::string& folder, std::string& read,
                            std::string& write, std::string& del, std::string& entity) const {
  // Both checks come before the first assignment, so a bad index or a short entry leaves the
  // caller's strings untouched. Fields after the sixth are ignored.
  if (i < 0 || i > LastIndex()) throw std::out_of_range("TPermissions: no entry " + std::to_string(i));
  std::vector<std::string> pieces;
  SplitString(entries[static_cast<size_t>(i)], ":", &pieces);
  if (pieces.size() < 6)
    throw std::out_of_range("TPermissions: entry " + std::to_string(i) + " has fewer than six fields");
  kind = pieces[0];
  folder = pieces[1];
  read = pieces[2];
  write = pieces[3];
  del = pieces[4];
  entity = pieces[5];
}

// Nothing is escaped, so fields must not contain ":" or "#".
void TPermissions::AddEntry(std::string_view kind, std::string_view folder, std::string_view read,
                            std::string_view write, std::string_view del, std::string_view entity) {
  std::string entry;
  for (std::string_view field : {kind, folder, read, write, del}) entry.append(field).append(":");
  entry.append(entity);
  // Fills the prepared slot at count if there is one, otherwise appends.
  if (static_cast<size_t>(count) < entries.size())
    entries[static_cast<size_t>(count)] = std::move(entry);
  else
    entries.push_back(std::move(entry));
  ++count;
}

std::string TPermissions::Text() const {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += '#';
    out += entries[i];
  }
  return out;
}

// Appends to the list without clearing it and uses only the separator's first character. "a##b"
// gives "a", "", "b", and a trailing separator adds an empty last piece, but empty text gives no
// pieces.
void TPermissions::SplitString(std::string_view text, std::string_view separator, std::vector<std::string>* list) {
  if (!list || text.empty() || separator.empty()) return;
  const char sep = separator.front();
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      list->emplace_back(text.substr(start));
      return;
    }
    list->emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}
