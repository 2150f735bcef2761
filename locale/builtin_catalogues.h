// The catalogues built into the programs (German and French, from locale/*.po)
// and the translation lookup that uses them.
#pragma once

#include <string>
#include <string_view>

// Registers the built-in catalogues (once; safe from any thread).
void EnsureCatalogues();
// The translation of an English text in the current language.
std::string TranslateText(std::string_view english);
