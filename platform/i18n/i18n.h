// Translation of the texts shown to users, with the English text as the key.
// Catalogues are GNU .mo files of the domain "default": first
// locale/<lang>/LC_MESSAGES/default.mo beside the library or program that
// holds this code, then beside the running program, else one embedded in the
// program. The language comes from LANG (the part before "."), else from
// LC_ALL or LC_MESSAGES; "de_DE" falls back to "de".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cvplatform::i18n {

// One parsed .mo catalogue (either byte order).
class MoCatalog {
 public:
  // nullopt when the bytes are not a well-formed catalogue.
  static std::optional<MoCatalog> Parse(std::string_view bytes);
  // The translation of msgid, or nullptr when the catalogue has none.
  const std::string* Find(std::string_view msgid) const;
  size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

// The language asked for by the environment ("" when none).
std::string LanguageFromEnvironment();

// Makes a catalogue built into the program available for lang ("de", "fr").
// The bytes must stay valid for the life of the process.
void RegisterEmbeddedCatalogue(std::string_view lang, std::string_view mo_bytes);

// The translation of an English text in the current language, or the text
// itself when there is none.
std::string Translate(std::string_view english);

// Drops the loaded catalogue; the next Translate reads the environment and
// the catalogue afresh.
void Reload();

}  // namespace cvplatform::i18n
