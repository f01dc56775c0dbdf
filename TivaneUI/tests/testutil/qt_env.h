#pragma once

// Offscreen rendering for the view tests: one QApplication on the offscreen
// platform at 96 DPI, light appearance and no animations unless a test asks.

#include <functional>

#include <QColor>
#include <QImage>
#include <QPainter>

namespace tivane::ui::testing {

// An image of w × h logical pixels filled with `background`, painted by `draw`.
QImage render(int w, int h, const std::function<void(QPainter&)>& draw,
              QColor background = Qt::transparent);
QImage grab(class QWidget& w);
// Return pressed in a dialog as the keyboard delivers it: the dialog made
// the active window, to the widget with the focus in it, else to the dialog.
void pressReturn(class QWidget& dialog);
// Largest channel difference of two colours, alpha included.
int distance(QColor a, QColor b);

}  // namespace tivane::ui::testing
