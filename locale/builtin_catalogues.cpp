#include "locale/builtin_catalogues.h"

#include <mutex>

#include "platform/i18n/i18n.h"

// Defined in the catalogue source generated from locale/*.po at build time.
void RegisterBuiltInCatalogues();

void EnsureCatalogues() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterBuiltInCatalogues(); });
}

std::string TranslateText(std::string_view english) {
  EnsureCatalogues();
  return cvplatform::i18n::Translate(english);
}
