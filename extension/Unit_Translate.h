// The add-in's translation lookups: the built-in German and French catalogues
// are registered before the first lookup.
#pragma once

#include "locale/builtin_catalogues.h"

class QWidget;

// Translates the texts of a form and its controls: window title, captions,
// tab texts, hints and tool tips.
void TranslateComponent(QWidget* form);
