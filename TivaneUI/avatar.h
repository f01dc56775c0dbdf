#pragma once

// Round monograms of the signed-in person: the plain blue disk and the
// larger glowing one with a multicoloured ring.

#include <string>
#include <string_view>

#include <QPainter>

namespace tivane::ui {

struct Avatar {
  // Up to two initials, first grapheme of each space-separated word,
  // upper-cased; "?" for a name without words.
  static std::string initials(std::string_view name);
  static std::string shown(std::string_view name);
  static double fontSize(double size) { return 0.38 * size; }
  static void paint(QPainter& p, QPointF topLeft, std::string_view name, double size);
};

struct GlowAvatar {
  static double fontSize(double size) { return 0.36 * size; }
  static double outerSize(double size) { return size + 8; }
  static void paint(QPainter& p, QPointF topLeft, std::string_view name, double size);
};

}  // namespace tivane::ui
