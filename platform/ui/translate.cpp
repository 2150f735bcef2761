/*
 * Passes the texts of a form and all its descendants through the translator and writes the results
 * back in place. The text currently shown is the lookup key, so a second call looks up the already
 * translated text.
 */
#include "platform/ui/translate.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QTabWidget>
#include <QWidget>

namespace cvplatform::ui {

void TranslateWidgets(QWidget* form, const TextTranslator& translate) {
  if (!form) return;
  auto tr = [&](const QString& s) {
    if (s.isEmpty()) return s;
    return QString::fromStdString(translate(s.toStdString()));
  };
  QList<QWidget*> widgets = form->findChildren<QWidget*>();
  // findChildren leaves out the form itself; without this its own title would stay untranslated.
  widgets.prepend(form);
  for (QWidget* w : widgets) {
    if (w->isWindow()) w->setWindowTitle(tr(w->windowTitle()));
    w->setToolTip(tr(w->toolTip()));
    if (auto* l = qobject_cast<QLabel*>(w)) l->setText(tr(l->text()));
    if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(tr(b->text()));
    if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(tr(g->title()));
    if (auto* t = qobject_cast<QTabWidget*>(w)) {
      for (int i = 0; i < t->count(); ++i) t->setTabText(i, tr(t->tabText(i)));
    }
  }
}

}  // namespace cvplatform::ui
