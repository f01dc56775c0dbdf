#pragma once

// The default action of a page: the button that Return presses wherever the
// keyboard is in its window, not only when that button has the focus. Qt
// gives this to dialogs alone; pages and the popover name theirs here.
// A text field keeps Return for its own submit; a dialog keeps its own
// default button. Of several named buttons in one window the visible,
// enabled one that was named last wins. Main thread only.

class QAbstractButton;
class QWidget;

namespace tivane::ui {

struct DefaultAction {
  // Names `button` (or, with false, no longer names it).
  static void set(QAbstractButton* button, bool on = true);
  static bool named(const QAbstractButton* button);
  // The button that Return would press in `window` now, or none.
  static QAbstractButton* in(const QWidget* window);
};

}  // namespace tivane::ui
