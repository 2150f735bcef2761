#include "extension/Unit_Translate.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QWidget>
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

namespace {
QString Tr(const QString& s) {
  if (s.isEmpty()) return s;
  return QString::fromStdString(TranslateText(s.toStdString()));
}
}  // namespace

void TranslateComponent(QWidget* form) {
  if (!form) return;
  QList<QWidget*> widgets = form->findChildren<QWidget*>();
  widgets.prepend(form);
  for (QWidget* w : widgets) {
    if (w->isWindow()) w->setWindowTitle(Tr(w->windowTitle()));
    w->setToolTip(Tr(w->toolTip()));
    if (auto* l = qobject_cast<QLabel*>(w)) l->setText(Tr(l->text()));
    if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(Tr(b->text()));
    if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(Tr(g->title()));
    if (auto* t = qobject_cast<QTabWidget*>(w)) {
      for (int i = 0; i < t->count(); ++i) t->setTabText(i, Tr(t->tabText(i)));
    }
  }
}
