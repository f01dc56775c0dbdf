#include "TivaneUI/kit/color.h"

#include "TivaneUI/kit/appearance.h"

namespace tivane::ui {

QColor Rgba::qcolor() const {
  QColor c(red(), green(), blue());
  c.setAlphaF(static_cast<float>(opacity < 0 ? 0 : opacity > 1 ? 1 : opacity));
  return c;
}

Rgba Color::resolve() const { return resolve(Appearance::scheme()); }

}  // namespace tivane::ui
