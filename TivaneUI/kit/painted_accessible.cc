/*
 * Builds the accessible tree of widgets that paint their own elements. Qt calls paintedFactory()
 * for an object, and a widget that is also a PaintedElements gets a PaintedWidgetInterface, which
 * appends one ElementInterface per drawn element to the real children. An element interface stores
 * just the widget and an index and asks the widget for its list at each question, so answers
 * follow the latest drawing. The order of accessibleElements() therefore is the identity of the
 * children, and the events sent from here use the same numbering.
 */
#include "TivaneUI/kit/painted_accessible.h"

#include <optional>

#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace tivane::ui {
namespace {

// PaintedElements is not a QWidget, so this casts across to the widget's other base. A widget
// without it has no elements.
std::vector<PaintedElement> elementsOf(const QWidget* w) {
  if (auto* p = dynamic_cast<const PaintedElements*>(w)) return p->accessibleElements();
  return {};
}

// One drawn element, found again by its index at every question: the widget
// may have redrawn its rows since the tool first asked.
class ElementInterface : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  ElementInterface(QWidget* w, int index) : widget_(w), index_(index) {}

  // Validity can change over time: when a list of five shrinks to three, the interfaces for
  // indexes 3 and 4 become invalid, and they are valid again once the list grows back.
  bool isValid() const override { return current().has_value(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override {
    return widget_ && widget_->window() ? widget_->window()->windowHandle() : nullptr;
  }
  QAccessibleInterface* parent() const override {
    return widget_ ? QAccessible::queryAccessibleInterface(widget_.data()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    const auto e = current();
    if (!e || t != QAccessible::Name) return {};
    return QString::fromStdString(e->name);
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    const auto e = current();
    if (!e) return {};
    const QRect r = e->rect.toAlignedRect();
    // current() returned an element, so the widget is still alive and can be dereferenced.
    return QRect(widget_->mapToGlobal(r.topLeft()), r.size());
  }
  QAccessible::Role role() const override {
    const auto e = current();
    return e ? e->role : QAccessible::NoRole;
  }
  QAccessible::State state() const override {
    QAccessible::State s;
    const auto e = current();
    if (!e) {
      // A tool may still hold an interface whose element is gone; it is told so here instead of
      // getting stale flags.
      s.invalid = true;
      return s;
    }
    s.selectable = e->selectable;
    s.selected = e->selected;
    s.disabled = e->disabled;
    s.focusable = e->focusable;
    s.focused = e->focused;
    s.invisible = !widget_->isVisible();
    // Compares with the widget's own rectangle, as both are in widget coordinates.
    s.offscreen = !QRectF(widget_->rect()).intersects(e->rect);
    return s;
  }
  void* interface_cast(QAccessible::InterfaceType t) override {
    // The cast to the action base must come before the conversion to void*: with two base classes,
    // the address of that part can differ from `this`.
    if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
  }

  QStringList actionNames() const override {
    const auto e = current();
    if (!e || !e->action || e->disabled) return {};
    return {e->actionName.empty() ? pressAction() : QString::fromStdString(e->actionName)};
  }
  // Conditions are checked again because the element may have changed since its actions were
  // listed. `e` is an own copy, so the callback stays alive even if running it makes the widget
  // rebuild its elements.
  void doAction(const QString& name) override {
    const auto e = current();
    if (e && e->action && !e->disabled && actionNames().contains(name)) e->action();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  // The one place where the index is checked. Empty means that the widget was destroyed or now
  // draws fewer elements.
  std::optional<PaintedElement> current() const {
    if (!widget_) return std::nullopt;
    auto all = elementsOf(widget_);
    if (index_ >= static_cast<int>(all.size())) return std::nullopt;
    return std::move(all[static_cast<size_t>(index_)]);
  }
  // Becomes null by itself when the widget is destroyed, since tools can hold this interface
  // longer.
  QPointer<QWidget> widget_;
  int index_;
};

// The widget's real children first, then its drawn elements.
class PaintedWidgetInterface : public QAccessibleWidget {
 public:
  explicit PaintedWidgetInterface(QWidget* w) : QAccessibleWidget(w, QAccessible::Grouping) {}
  ~PaintedWidgetInterface() override {
    // Element interfaces have no QObject whose end would remove them, so the ids registered in
    // child() are released here.
    for (QAccessible::Id id : ids_) QAccessible::deleteAccessibleInterface(id);
  }
  int childCount() const override {
    return QAccessibleWidget::childCount() + static_cast<int>(elementsOf(widget()).size());
  }
  QAccessibleInterface* child(int i) const override {
    const int real = QAccessibleWidget::childCount();
    if (i < real) return QAccessibleWidget::child(i);
    // Positions after the real children belong to elements: with two real children, child 4 is
    // element 2.
    const int k = i - real;
    if (k < 0 || k >= static_cast<int>(elementsOf(widget()).size())) return nullptr;
    // Fills every gap up to k, so ids_[k] is always the interface for index k; asking for element
    // 3 first creates 0 to 3. Entries remain when the list shrinks, and the check above keeps them
    // from being handed out.
    while (static_cast<int>(ids_.size()) <= k)
      ids_.push_back(QAccessible::registerAccessibleInterface(
          new ElementInterface(widget(), static_cast<int>(ids_.size()))));
    return QAccessible::accessibleInterface(ids_[static_cast<size_t>(k)]);
  }
  // Finds elements that child() has already created; anything else is left to the base class.
  int indexOfChild(const QAccessibleInterface* c) const override {
    for (size_t k = 0; k < ids_.size(); ++k)
      if (QAccessible::accessibleInterface(ids_[k]) == c)
        return QAccessibleWidget::childCount() + static_cast<int>(k);
    return QAccessibleWidget::indexOfChild(c);
  }
  // The element the keyboard is on, where the widget itself holds the focus.
  QAccessibleInterface* focusChild() const override {
    if (widget()->hasFocus()) {
      const auto all = elementsOf(widget());
      for (size_t k = 0; k < all.size(); ++k)
        if (all[k].focused) return child(QAccessibleWidget::childCount() + static_cast<int>(k));
    }
    return QAccessibleWidget::focusChild();
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    // Real child widgets lie on top of what their parent paints, so they win over an element at
    // the same point.
    if (auto* real = QAccessibleWidget::childAt(x, y)) return real;
    const QPointF local = widget()->mapFromGlobal(QPoint(x, y));
    const auto all = elementsOf(widget());
    // Where rectangles overlap, the first element in reading order is taken.
    for (size_t k = 0; k < all.size(); ++k)
      if (all[k].rect.contains(local))
        return child(QAccessibleWidget::childCount() + static_cast<int>(k));
    return nullptr;
  }

 private:
  // Mutable because the const child() registers interfaces on first demand.
  mutable std::vector<QAccessible::Id> ids_;
};

QAccessibleInterface* paintedFactory(const QString&, QObject* object) {
  auto* w = qobject_cast<QWidget*>(object);
  if (w && dynamic_cast<PaintedElements*>(w)) return new PaintedWidgetInterface(w);
  // Null lets Qt go on to its other factories, so ordinary widgets keep their usual interface.
  return nullptr;
}

}  // namespace

void PaintedElements::installAccessibility() {
  // The static's initializer runs once, however many widgets are constructed.
  static const bool installed = [] {
    QAccessible::installFactory(paintedFactory);
    return true;
  }();
  (void)installed;
}

void PaintedElements::elementsChanged(QWidget* w) {
  if (!QAccessible::isActive()) return;
  QAccessibleEvent e(w, QAccessible::ObjectReorder);
  QAccessible::updateAccessibility(&e);
}

void PaintedElements::focusMoved(QWidget* w, size_t index) {
  // Without the focus, the element is only the place where the keyboard would land, so nothing is
  // announced.
  if (!QAccessible::isActive() || !w->hasFocus()) return;
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
  if (!iface) return;
  // The element's place among all children: the real ones come first.
  const int child =
      iface->childCount() - static_cast<int>(elementsOf(w).size()) + static_cast<int>(index);
  QAccessibleEvent e(w, QAccessible::Focus);
  // With two real children and five elements, index 3 gives 7 - 5 + 3 = 5, which child() maps back
  // to element 3.
  e.setChild(child);
  QAccessible::updateAccessibility(&e);
}

}  // namespace tivane::ui
