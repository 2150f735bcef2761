// Translation of a window's texts: its title and the captions, texts, titles,
// tab texts and tool tips of its controls, each looked up by its English text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

class QWidget;

namespace cvplatform::ui {

using TextTranslator = std::function<std::string(std::string_view english)>;

// Replaces every text of form and its child controls by its translation.
void TranslateWidgets(QWidget* form, const TextTranslator& translate);

}  // namespace cvplatform::ui
