/*
 * Defines the colours as function-local statics returned by reference, so callers share one object
 * and no colour depends on the initialisation order of other source files. The adaptive ones pair
 * a light and a dark value with an opacity for each; the last three getters hold one plain value.
 * entries() lists the adaptive getters by name, so a new adaptive colour needs a row there besides
 * its getter.
 */
#include "TivaneUI/palette.h"

namespace tivane::ui {

// Each entry is made once, on first use (thread-safe static initialisation).

const Color& Palette::page() {
  // The order is light colour, dark colour, light opacity, dark opacity. Swapping the first two
  // still compiles and inverts the schemes.
  static const Color c = adaptive(0xF5F7FB, 0x0B1220, 1, 1);
  return c;
}

const Color& Palette::card() {
  static const Color c = adaptive(0xFFFFFF, 0x101A2D, 1, 1);
  return c;
}

// One small step away from card(): slightly darker in light, slightly lighter in dark.
// PreferencesCard fills its pickers with it.
const Color& Palette::card2() {
  static const Color c = adaptive(0xF7F8FB, 0x131F35, 1, 1);
  return c;
}

const Color& Palette::track() {
  static const Color c = adaptive(0xEEF1F6, 0x1A2741, 1, 1);
  return c;
}

const Color& Palette::border() {
  static const Color c = adaptive(0xE3E7EF, 0x1E2A44, 1, 1);
  return c;
}

// Also the track of a switch that is off, from which SwitchToggle blends to brand().
const Color& Palette::borderStrong() {
  static const Color c = adaptive(0xCBD2DE, 0x2C3A5A, 1, 1);
  return c;
}

const Color& Palette::text() {
  static const Color c = adaptive(0x0E1525, 0xEDF0F7, 1, 1);
  return c;
}

const Color& Palette::text2() {
  static const Color c = adaptive(0x444D63, 0xB9C2D6, 1, 1);
  return c;
}

// The three text levels lose contrast step by step: they get lighter in light and darker in dark.
const Color& Palette::text3() {
  static const Color c = adaptive(0x646D82, 0x8591AB, 1, 1);
  return c;
}

const Color& Palette::brand() {
  static const Color c = adaptive(0x3A5BF5, 0x4064F8, 1, 1);
  return c;
}

// Text needs more contrast than a fill, so this is darker than brand() in light and much paler in
// dark.
const Color& Palette::brandText() {
  static const Color c = adaptive(0x2C4BDE, 0x9DB0FF, 1, 1);
  return c;
}

// In dark this is a bright blue at 16 % opacity, so what lies beneath shows through. Over the dark
// card() the red channel becomes 16 + (76 - 16) * 0.16, about 26.
const Color& Palette::brandTint() {
  static const Color c = adaptive(0xEDF1FF, 0x4C6FFF, 1, 0.16);
  return c;
}

const Color& Palette::success() {
  static const Color c = adaptive(0x0F7A4A, 0x3DDC97, 1, 1);
  return c;
}

// The dark value returns in successTint() at 13 % opacity; change both to keep one hue.
const Color& Palette::successDot() {
  static const Color c = adaptive(0x18A86B, 0x2BD18A, 1, 1);
  return c;
}

const Color& Palette::successTint() {
  static const Color c = adaptive(0xE5F6ED, 0x2BD18A, 1, 0.13);
  return c;
}

// In dark, the text, dot and tint of this group share F7B547 and differ only in the tint's
// opacity; in light each has its own value.
const Color& Palette::warning() {
  static const Color c = adaptive(0x8F5B06, 0xF7B547, 1, 1);
  return c;
}

const Color& Palette::warningDot() {
  static const Color c = adaptive(0xE89A0C, 0xF7B547, 1, 1);
  return c;
}

const Color& Palette::warningTint() {
  static const Color c = adaptive(0xFFF3DC, 0xF7B547, 1, 0.13);
  return c;
}

const Color& Palette::danger() {
  static const Color c = adaptive(0xC2343A, 0xFF8A8F, 1, 1);
  return c;
}

// The dark value is also the base of dangerTint().
const Color& Palette::dangerDot() {
  static const Color c = adaptive(0xE5484D, 0xFF6B70, 1, 1);
  return c;
}

const Color& Palette::dangerTint() {
  static const Color c = adaptive(0xFDEBEC, 0xFF6B70, 1, 0.13);
  return c;
}

// Opacity 0 in dark makes the shadow vanish there, so the black value has no visible effect.
// headerShadow() does keep a shadow in dark.
const Color& Palette::cardShadow() {
  static const Color c = adaptive(0x0E1525, 0x000000, 0.05, 0);
  return c;
}

const Color& Palette::headerShadow() {
  static const Color c = adaptive(0x0E1525, 0x000000, 0.09, 0.25);
  return c;
}

const Color& Palette::chartDown() {
  static const Color c = adaptive(0x3A5BF5, 0x5476FF, 1, 1);
  return c;
}

const Color& Palette::chartDownTop() {
  static const Color c = adaptive(0x6F8BFF, 0x8199FF, 1, 1);
  return c;
}

const Color& Palette::chartUp() {
  static const Color c = adaptive(0xA8B8FF, 0xA9B9FF, 1, 1);
  return c;
}

const Color& Palette::buttonTop() {
  static const Color c = adaptive(0x4A6BFF, 0x5476FF, 1, 1);
  return c;
}

// Equal to brand() in both schemes but written out again, so a change of brand() does not reach
// it.
const Color& Palette::buttonBottom() {
  static const Color c = adaptive(0x3A5BF5, 0x4064F8, 1, 1);
  return c;
}

// In dark the gradient runs from the page() value to the card() value; in light it starts at pure
// white, not at the page colour.
const Color& Palette::skyTop() {
  static const Color c = adaptive(0xFFFFFF, 0x0B1220, 1, 1);
  return c;
}

const Color& Palette::skyBottom() {
  static const Color c = adaptive(0xEEF2FF, 0x101A2D, 1, 1);
  return c;
}

// The same blue in both schemes; only the opacity rises for dark.
const Color& Palette::skyGlow() {
  static const Color c = adaptive(0x3A5BF5, 0x3A5BF5, 0.12, 0.22);
  return c;
}

// The two card() colours at 86 % opacity, which lets 14 % of what is beneath through.
const Color& Palette::glass() {
  static const Color c = adaptive(0xFFFFFF, 0x101A2D, 0.86, 0.86);
  return c;
}

const Color& Palette::glassEdge() {
  static const Color c = adaptive(0xE3E7EF, 0x24314F, 1, 1);
  return c;
}

// Solid white in light, but in dark a thin white veil that lightens whatever it covers.
// gaugeTrack() and field() use the same means in dark.
const Color& Palette::headerButton() {
  static const Color c = adaptive(0xFFFFFF, 0xFFFFFF, 1, 0.08);
  return c;
}

const Color& Palette::headerButtonEdge() {
  static const Color c = adaptive(0xCBD2DE, 0xFFFFFF, 1, 0.1);
  return c;
}

const Color& Palette::gaugeTrack() {
  static const Color c = adaptive(0xDDE3F0, 0xFFFFFF, 1, 0.08);
  return c;
}

const Color& Palette::field() {
  static const Color c = adaptive(0xFFFFFF, 0xFFFFFF, 1, 0.06);
  return c;
}

// In dark the edge is white at 14 % against the field's 6 %, so it stays visible around it.
const Color& Palette::fieldEdge() {
  static const Color c = adaptive(0xCBD2DE, 0xFFFFFF, 1, 0.14);
  return c;
}

// Made without adaptive(), like the two getters below; that is why these three have no row in
// entries().
const Color& Palette::gradientStart() {
  static const Color c = Rgba::hex(0x4A6BFF);
  return c;
}

const Color& Palette::gradientEnd() {
  static const Color c = Rgba::hex(0xA8B8FF);
  return c;
}

const Color& Palette::tivaneBlue() {
  static const Color c = Rgba::hex(0x3A5BF5);
  return c;
}

// The table is static, so callers may keep the pointer and must not free it. It holds getter
// addresses, not colours, so listing the names creates no colour.
const Palette::Entry* Palette::entries(int& count) {
  static const Entry e[] = {
      {"page", &Palette::page},
      {"card", &Palette::card},
      {"card2", &Palette::card2},
      {"track", &Palette::track},
      {"border", &Palette::border},
      {"borderStrong", &Palette::borderStrong},
      {"text", &Palette::text},
      {"text2", &Palette::text2},
      {"text3", &Palette::text3},
      {"brand", &Palette::brand},
      {"brandText", &Palette::brandText},
      {"brandTint", &Palette::brandTint},
      {"success", &Palette::success},
      {"successDot", &Palette::successDot},
      {"successTint", &Palette::successTint},
      {"warning", &Palette::warning},
      {"warningDot", &Palette::warningDot},
      {"warningTint", &Palette::warningTint},
      {"danger", &Palette::danger},
      {"dangerDot", &Palette::dangerDot},
      {"dangerTint", &Palette::dangerTint},
      {"cardShadow", &Palette::cardShadow},
      {"headerShadow", &Palette::headerShadow},
      {"chartDown", &Palette::chartDown},
      {"chartDownTop", &Palette::chartDownTop},
      {"chartUp", &Palette::chartUp},
      {"buttonTop", &Palette::buttonTop},
      {"buttonBottom", &Palette::buttonBottom},
      {"skyTop", &Palette::skyTop},
      {"skyBottom", &Palette::skyBottom},
      {"skyGlow", &Palette::skyGlow},
      {"glass", &Palette::glass},
      {"glassEdge", &Palette::glassEdge},
      {"headerButton", &Palette::headerButton},
      {"headerButtonEdge", &Palette::headerButtonEdge},
      {"gaugeTrack", &Palette::gaugeTrack},
      {"field", &Palette::field},
      {"fieldEdge", &Palette::fieldEdge},
  };
  count = static_cast<int>(sizeof e / sizeof e[0]);
  return e;
}

}  // namespace tivane::ui
