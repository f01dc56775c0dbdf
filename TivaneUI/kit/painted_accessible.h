#pragma once

// Assistive tools see a painted widget as the elements it draws: each row,
// figure or chart it paints is a child with its own name, role, rectangle,
// state and action, beside the widget's real child widgets.

#include <functional>
#include <string>
#include <vector>

#include <QAccessible>
#include <QRectF>

class QWidget;

namespace tivane::ui {

struct PaintedElement {
  std::string name;
  QAccessible::Role role = QAccessible::StaticText;
  QRectF rect;  // in the widget's coordinates
  bool selectable = false, selected = false, disabled = false;
  // The keyboard can stop on it; `focused` while it is that stop and the
  // widget has the focus.
  bool focusable = false, focused = false;
  // The element's one action; `actionName` empty means the plain press.
  std::function<void()> action;
  std::string actionName;
};

class PaintedElements {
 public:
  virtual ~PaintedElements() = default;
  // What the widget draws now, in reading order.
  virtual std::vector<PaintedElement> accessibleElements() const = 0;

 protected:
  // Called by each painted widget's constructor: the factory is installed once.
  static void installAccessibility();
  // Tells a running assistive tool that the elements changed.
  static void elementsChanged(QWidget* w);
  // Tells it that the keyboard moved onto the element at `index` (in the
  // order of accessibleElements()).
  static void focusMoved(QWidget* w, size_t index);
};

}  // namespace tivane::ui
