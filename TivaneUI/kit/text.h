#pragma once

// Fonts by text style and point size, the symbol registry (our own SVG
// drawings under the system symbol names the screens use) and colour flags.
// One point is one logical pixel; fonts are sized in pixels so that layout
// does not depend on the screen's DPI.

#include <optional>
#include <string>
#include <string_view>

#include <QFont>
#include <QIcon>
#include <QImage>
#include <QRectF>

class QPainter;

namespace tivane::ui {

enum class TextStyle {
  largeTitle,
  title,
  title2,
  title3,
  headline,
  body,
  callout,
  subheadline,
  footnote,
  caption,
  caption2
};
enum class Weight { regular, medium, semibold, bold };

struct FontTable {
  // Point size of a text style (the desktop's default sizes).
  static double size(TextStyle s);
  static Weight defaultWeight(TextStyle s);
};

QFont font(TextStyle style, std::optional<Weight> weight = std::nullopt,
           bool monospacedDigits = false);
QFont systemFont(double size, Weight weight = Weight::regular, bool monospacedDigits = false);
double textWidth(const QFont& f, std::string_view text);
double lineHeight(const QFont& f);

struct Symbols {
  // The SVG of a symbol drawn in `rgb`; none for a name we do not carry.
  static std::optional<std::string> svg(std::string_view name);
  static bool has(std::string_view name);
  // Draws a symbol fitted into `box`; an unknown name draws nothing and returns false.
  static bool draw(QPainter& p, std::string_view name, const QRectF& box, const QColor& color);
  // A symbol as a button's icon, `size` points square, drawn at twice the
  // pixels; the same picture when the button is disabled (the caller picks the colour).
  static QIcon icon(std::string_view name, const QColor& color, int size);
  // The system symbol for a device's platform text (exact, case-sensitive).
  static std::string platform(std::string_view platform);
};

// The family used for flag emoji, when a colour emoji font is installed.
std::optional<QString> emojiFamily();
QFont emojiFont(double size);

}  // namespace tivane::ui
