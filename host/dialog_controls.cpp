/*
 * Finds widgets of a running dialog by name, acts on them and reports the outcome as text.
 * FindControl does the lookup for the click, the pick and the description; nothing is cached, so
 * each call searches the widget tree as it then is. Actions return one line starting with
 * "answer", with a reason after a colon when they fail, and descriptions are lines starting with
 * "control". Everything here touches Qt widgets directly and so belongs on the user-interface
 * thread.
 */
#include "host/dialog_controls.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTableWidget>
#include <QWidget>

namespace cvhost {
namespace {

// "&Apply " becomes "Apply". The name a script looks for is not passed through here, so one
// written with "&" matches no caption.
QString Plain(QString text) {
  text.remove('&');
  return text.trimmed();
}

// The caption a person reads on the control; empty for controls without one.
QString CaptionOf(const QWidget* w) {
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) return Plain(b->text());
  if (auto* g = qobject_cast<const QGroupBox*>(w)) return Plain(g->title());
  if (auto* l = qobject_cast<const QLabel*>(w)) return Plain(l->text());
  return {};
}

// An object name wins over any caption, even a caption that comes earlier in the tree, hence the
// two full passes. Among equals the first in findChildren order is taken, and root itself is not a
// candidate.
QWidget* FindOne(QWidget* root, const QString& name) {
  const QList<QWidget*> all = root->findChildren<QWidget*>();
  for (QWidget* w : all)
    if (w->objectName() == name) return w;
  for (QWidget* w : all)
    if (!name.isEmpty() && CaptionOf(w) == name) return w;
  return nullptr;
}

std::string Quote(const QString& s) { return "\"" + s.toStdString() + "\""; }
std::string Flag(bool b) { return b ? "1" : "0"; }

// A control's name in the lines: its object name, else its parent's name and
// its caption (a radio button of a group).
std::string NameOf(const QWidget* w) {
  if (!w->objectName().isEmpty()) return w->objectName().toStdString();
  const QWidget* p = w->parentWidget();
  // An unnamed radio button "&Own" in the group RadioGroup1 gives "RadioGroup1/Own", a form
  // FindControl accepts.
  return (p ? p->objectName().toStdString() : std::string()) + "/" + CaptionOf(w).toStdString();
}

}  // namespace

QWidget* FindControl(QWidget* root, const std::string& name) {
  if (!root) return nullptr;
  const QString n = QString::fromStdString(name);
  const auto slash = n.indexOf('/');
  // Only the first slash splits, and only with something before it: "RadioGroup1/Own" is cut at
  // index 11 into "RadioGroup1" and "Own". Each half may be an object name or a caption.
  if (slash > 0) {
    QWidget* parent = FindOne(root, n.left(slash));
    return parent ? FindOne(parent, n.mid(slash + 1)) : nullptr;
  }
  return FindOne(root, n);
}

std::string ClickControl(QWidget* root, const std::string& name) {
  // qobject_cast passes a nullptr through, so a missing control and one that is no button get the
  // same answer.
  auto* b = qobject_cast<QAbstractButton*>(FindControl(root, name));
  if (!b) return "answer click " + name + ": no such control";
  // Qt ignores click() on a disabled button, so without this test the script would be told of a
  // click that did nothing. isVisible also needs every parent to be shown, which rules out a
  // control on a hidden page.
  if (!b->isEnabled() || !b->isVisible()) return "answer click " + name + ": not clickable";
  b->click();
  return "answer click " + name;
}

std::string PickInControl(QWidget* root, const std::string& what) {
  // The first colon ends the name, so the text may hold more of them: "ComboBox1:A:B" picks "A:B".
  // Without a colon the text is empty.
  const auto colon = what.find(':');
  const std::string name = what.substr(0, colon);
  const QString text = QString::fromStdString(colon == std::string::npos ? "" : what.substr(colon + 1));
  QWidget* w = FindControl(root, name);
  const std::string done = "answer pick " + name + "=" + text.toStdString();
  if (!w) return "answer pick " + name + ": no such control";
  if (!w->isEnabled() || !w->isVisible()) return "answer pick " + name + ": not usable";
  if (auto* c = qobject_cast<QComboBox*>(w)) {
    for (int i = 0; i < c->count(); ++i) {
      // Combo entries are compared without "&" and outer blanks; list and grid texts must match
      // exactly.
      if (Plain(c->itemText(i)) != text) continue;
      c->setCurrentIndex(i);
      // setCurrentIndex never emits activated, which Qt keeps for a choice by the user. Emitting
      // it here runs the handlers connected to it, also when the entry was already the current
      // one.
      emit c->activated(i);
      return done;
    }
  } else if (auto* l = qobject_cast<QListWidget*>(w)) {
    for (int i = 0; i < l->count(); ++i) {
      if (l->item(i)->text() != text) continue;
      l->setCurrentRow(i);
      return done;
    }
  } else if (auto* t = qobject_cast<QTableWidget*>(w)) {
    for (int r = 0; r < t->rowCount(); ++r) {
      // A grid cell that was never filled has no item, so the pointer is tested before its text is
      // read.
      if (!t->item(r, 0) || t->item(r, 0)->text() != text) continue;
      t->setCurrentCell(r, 0);
      return done;
    }
  } else {
    return "answer pick " + name + ": cannot pick in it";
  }
  return "answer pick " + name + ": no entry " + Quote(text);
}

std::vector<std::string> DescribeControls(QWidget* root, const std::string& name) {
  std::vector<std::string> out;
  QWidget* top = name.empty() ? root : FindControl(root, name);
  if (!top) return {"control " + name + ": no such control"};
  // isVisibleTo(root) leaves out whether root itself is on screen, so a hidden dialog can still be
  // described. Clicking and picking use the stricter isVisible.
  auto state = [&](const QWidget* w) {
    return " enabled=" + Flag(w->isEnabled()) + " visible=" + Flag(w->isVisibleTo(root));
  };
  QList<QWidget*> all = top->findChildren<QWidget*>();
  // findChildren returns descendants only; adding top lets a single named control describe itself.
  all.prepend(top);
  for (QWidget* w : all) {
    // The parts Qt makes of a tab bar or scroll area are no controls of the dialog.
    if (qobject_cast<QTabBar*>(w->parentWidget()) || w->objectName().startsWith("qt_")) continue;
    // Controls without an object name get no line, except checkable buttons, which NameOf can
    // identify by parent and caption.
    const bool named = !w->objectName().isEmpty();
    if (auto* t = qobject_cast<QTableWidget*>(w); t && named) {
      out.push_back("control " + NameOf(t) + " grid rows=" + std::to_string(t->rowCount()) +
                    " current=" + std::to_string(t->currentRow()) + state(t));
      for (int r = 0; r < t->rowCount(); ++r) {
        std::string line = "control " + NameOf(t) + " row " + std::to_string(r);
        // An empty cell is printed as "" so that the later columns keep their place.
        for (int c = 0; c < t->columnCount(); ++c) line += " " + Quote(t->item(r, c) ? t->item(r, c)->text() : "");
        out.push_back(line);
      }
    } else if (auto* l = qobject_cast<QListWidget*>(w); l && named) {
      out.push_back("control " + NameOf(l) + " list items=" + std::to_string(l->count()) + state(l));
      for (int i = 0; i < l->count(); ++i)
        out.push_back("control " + NameOf(l) + " item " + std::to_string(i) + " " + Quote(l->item(i)->text()));
    } else if (auto* m = qobject_cast<QPlainTextEdit*>(w); m && named) {
      const QString text = m->toPlainText();
      // Splitting an empty text would yield one empty line; the test makes an empty memo count 0.
      // A text "a\n" counts 2, the second line being empty.
      const QStringList lines = text.isEmpty() ? QStringList() : text.split('\n');
      out.push_back("control " + NameOf(m) + " memo lines=" + std::to_string(lines.size()) + state(m));
      for (int i = 0; i < lines.size(); ++i)
        out.push_back("control " + NameOf(m) + " line " + std::to_string(i) + " " + Quote(lines[i]));
    } else if (auto* c = qobject_cast<QComboBox*>(w); c && named) {
      out.push_back("control " + NameOf(c) + " combo " + Quote(c->currentText()) + state(c));
    } else if (auto* b = qobject_cast<QAbstractButton*>(w); b && (b->isCheckable() || named)) {
      std::string kind = qobject_cast<QRadioButton*>(b) ? "radio" : qobject_cast<QCheckBox*>(b) ? "check" : "button";
      std::string line = "control " + NameOf(b) + " " + kind + " " + Quote(b->text());
      if (b->isCheckable()) line += " checked=" + Flag(b->isChecked());
      out.push_back(line + state(b));
    } else if (auto* g = qobject_cast<QGroupBox*>(w); g && named) {
      out.push_back("control " + NameOf(g) + " group " + Quote(g->title()) + state(g));
    } else if (auto* lb = qobject_cast<QLabel*>(w); lb && named) {
      out.push_back("control " + NameOf(lb) + " label " + Quote(lb->text()) + state(lb));
    }
  }
  return out;
}

}  // namespace cvhost
