/*
 * Runs the platform's widget translation over a form, with TranslateText as lookup.
 */
#include "extension/Unit_Translate.h"

#include "platform/ui/translate.h"

void TranslateComponent(QWidget* form) { cvplatform::ui::TranslateWidgets(form, TranslateText); }
