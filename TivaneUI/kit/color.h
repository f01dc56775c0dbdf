#pragma once

// Colours of the views: fixed sRGB values and pairs that switch with the
// appearance, resolved only when something is painted.

#include <cstdint>

#include <QColor>

namespace tivane::ui {

enum class Scheme { light, dark };

// A fixed sRGB colour: 24-bit RRGGBB (higher bits ignored) and an opacity.
struct Rgba {
  uint32_t rgb = 0;
  double opacity = 1;

  static Rgba hex(uint32_t rgb, double opacity = 1) { return Rgba{rgb & 0xffffffu, opacity}; }
  int red() const { return static_cast<int>((rgb >> 16) & 0xff); }
  int green() const { return static_cast<int>((rgb >> 8) & 0xff); }
  int blue() const { return static_cast<int>(rgb & 0xff); }
  Rgba withOpacity(double o) const { return Rgba{rgb, o}; }
  QColor qcolor() const;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// A colour with a value for each appearance; immutable once made.
class Color {
 public:
  constexpr Color() = default;
  // Fixed: the same in both appearances.
  Color(Rgba fixed) : light_(fixed), dark_(fixed) {}  // NOLINT: a fixed colour is a colour
  static Color adaptive(uint32_t light, uint32_t dark, double lightOpacity, double darkOpacity) {
    Color c;
    c.light_ = Rgba::hex(light, lightOpacity);
    c.dark_ = Rgba::hex(dark, darkOpacity);
    return c;
  }

  Rgba resolve(Scheme s) const { return s == Scheme::dark ? dark_ : light_; }
  // In the appearance in force when the call is made (see Appearance).
  Rgba resolve() const;
  QColor q(Scheme s) const { return resolve(s).qcolor(); }
  QColor q() const { return resolve().qcolor(); }
  // The same colour at another opacity, in both appearances.
  Color opacity(double o) const {
    Color c;
    c.light_ = light_.withOpacity(o);
    c.dark_ = dark_.withOpacity(o);
    return c;
  }
  bool isFixed() const { return light_ == dark_; }
  friend bool operator==(const Color&, const Color&) = default;

 private:
  Rgba light_;
  Rgba dark_;
};

// A fixed colour from components on a 0 to 1 scale.
QColor rgbF(double r, double g, double b, double a = 1);

}  // namespace tivane::ui
