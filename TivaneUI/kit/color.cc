/*
 * Turns stored colours into QColor, and resolves a pair through the scheme in force at the call.
 */
#include "TivaneUI/kit/color.h"

#include "TivaneUI/kit/appearance.h"

namespace tivane::ui {

QColor Rgba::qcolor() const {
  QColor c(red(), green(), blue());
  // Clamped to the range from 0 to 1: 1.4 becomes opaque, -0.2 transparent.
  c.setAlphaF(static_cast<float>(opacity < 0 ? 0 : opacity > 1 ? 1 : opacity));
  return c;
}

QColor rgbF(double r, double g, double b, double a) {
  QColor c;
  c.setRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b),
            static_cast<float>(a));
  return c;
}

Rgba Color::resolve() const { return resolve(Appearance::scheme()); }

}  // namespace tivane::ui
