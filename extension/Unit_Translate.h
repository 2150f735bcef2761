// The add-in's translation lookups: the built-in German and French catalogues
// are registered before the first lookup.
#pragma once

#include <string>
#include <string_view>

class QWidget;

// Registers the catalogues built into the add-in (once).
void EnsureCatalogues();
// The translation of an English text.
std::string TranslateText(std::string_view english);
// Translates the texts of a form and its controls: window title, captions,
// tab texts, hints and tool tips.
void TranslateComponent(QWidget* form);
