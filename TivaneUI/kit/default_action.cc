/*
 * Makes Return click a page's named button through one event filter on the application. Naming
 * stores a growing serial as a dynamic property on the button, so no list of buttons has to be
 * kept in step with their lifetimes. On a key press the filter lets fields and dialogs go first,
 * then searches the window for the eligible button with the highest serial.
 */
#include "TivaneUI/kit/default_action.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace tivane::ui {
namespace {

constexpr const char* kProperty = "tivaneDefaultAction";

// Serial of the last naming: the newest named button wins a tie.
quint64 nextSerial() {
  // Serials start at 1, so any named button beats the 0 that the search in in() starts with.
  static quint64 serial = 0;
  return ++serial;
}

bool ownsReturn(const QObject* target) {
  return qobject_cast<const QLineEdit*>(target) || qobject_cast<const QTextEdit*>(target) ||
         qobject_cast<const QPlainTextEdit*>(target) ||
         qobject_cast<const QAbstractSpinBox*>(target);
}

class ReturnFilter : public QObject {
 protected:
  bool eventFilter(QObject* target, QEvent* e) override {
    if (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease) return false;
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() != Qt::Key_Return && k->key() != Qt::Key_Enter) return false;
    if (e->type() == QEvent::KeyRelease) {
      // Only the event's address is kept, and it is compared, not dereferenced. Clearing it on
      // release lets a later press at the same address be judged afresh.
      fieldKept_ = nullptr;
      return false;
    }
    // A press a field has submitted travels on to its parents: it is not
    // the page's any more.
    if (e == fieldKept_) return false;
    // Enter on the number pad carries the keypad modifier and still counts; Shift, Ctrl and the
    // like do not.
    if (k->modifiers() & ~Qt::KeypadModifier) return false;
    // Qt sends a key to the QWindow before the focus widget, and this filter sees both; the first
    // passes through here.
    auto* w = qobject_cast<QWidget*>(target);
    if (!w) return false;
    if (ownsReturn(w) || qobject_cast<QDialog*>(w->window())) {
      fieldKept_ = e;
      return false;
    }
    QAbstractButton* b = DefaultAction::in(w->window());
    if (!b) return false;
    b->click();
    return true;
  }

 private:
  const QEvent* fieldKept_ = nullptr;
};

void installFilter() {
  static ReturnFilter* filter = nullptr;
  // Without an application nothing is installed, and the next set() tries again.
  if (filter || !qApp) return;
  filter = new ReturnFilter;
  filter->setParent(qApp);
  qApp->installEventFilter(filter);
}

}  // namespace

void DefaultAction::set(QAbstractButton* button, bool on) {
  if (!button) return;
  installFilter();
  // An invalid QVariant removes the property. Naming A, then B, then A again gives A serial 3, so
  // A wins over B's 2.
  button->setProperty(kProperty, on ? QVariant(nextSerial()) : QVariant());
}

bool DefaultAction::named(const QAbstractButton* button) {
  return button && button->property(kProperty).isValid();
}

QAbstractButton* DefaultAction::in(const QWidget* window) {
  if (!window) return nullptr;
  QAbstractButton* best = nullptr;
  quint64 bestSerial = 0;
  for (auto* b : window->findChildren<QAbstractButton*>()) {
    const QVariant v = b->property(kProperty);
    // The search also descends into child widgets that are windows of their own; their buttons are
    // left out.
    if (!v.isValid() || b->window() != window) continue;
    // Visibility is judged relative to the window, so a button counts even while the window itself
    // is hidden.
    if (!b->isVisibleTo(window) || !b->isEnabled() || b->property("gone").toBool()) continue;
    if (v.toULongLong() > bestSerial) {
      best = b;
      bestSerial = v.toULongLong();
    }
  }
  return best;
}

}  // namespace tivane::ui
