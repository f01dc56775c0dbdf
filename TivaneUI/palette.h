#pragma once

// The colours of every screen: each entry has a value for the dark and one for
// the light appearance and resolves when painted. Three brand colours are fixed.

#include <cstdint>

#include "TivaneUI/kit/color.h"

namespace tivane::ui {

struct Palette {
  // The one place where the switching rule lives: light values first.
  static Color adaptive(uint32_t light, uint32_t dark, double lightOpacity, double darkOpacity) {
    return Color::adaptive(light, dark, lightOpacity, darkOpacity);
  }

  static const Color& page();
  static const Color& card();
  static const Color& card2();
  static const Color& track();
  static const Color& border();
  static const Color& borderStrong();
  static const Color& text();
  static const Color& text2();
  static const Color& text3();
  static const Color& brand();
  static const Color& brandText();
  static const Color& brandTint();
  static const Color& success();
  static const Color& successDot();
  static const Color& successTint();
  static const Color& warning();
  static const Color& warningDot();
  static const Color& warningTint();
  static const Color& danger();
  static const Color& dangerDot();
  static const Color& dangerTint();
  static const Color& cardShadow();
  static const Color& headerShadow();
  static const Color& chartDown();
  static const Color& chartDownTop();
  static const Color& chartUp();
  static const Color& buttonTop();
  static const Color& buttonBottom();
  static const Color& skyTop();
  static const Color& skyBottom();
  static const Color& skyGlow();
  static const Color& glass();
  static const Color& glassEdge();
  static const Color& headerButton();
  static const Color& headerButtonEdge();
  static const Color& gaugeTrack();
  static const Color& field();
  static const Color& fieldEdge();

  static const Color& gradientStart();
  static const Color& gradientEnd();
  static const Color& tivaneBlue();
  // Every adaptive entry with its name, in table order.
  struct Entry {
    const char* name;
    const Color& (*get)();
  };
  static const Entry* entries(int& count);
};

}  // namespace tivane::ui
