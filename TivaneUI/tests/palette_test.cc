/*
 * Checks that palette entries resolve to the right colour for each scheme, and that the scheme in
 * force is the person's choice first, the desktop's second and light last. The earlier tests pass
 * the scheme in and so depend on no shared state. The last one changes Appearance, which holds for
 * the whole process, and sets it back at the end so that later tests start from the system choice.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/palette.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

TEST(PaletteTest, EntriesResolvePerAppearance) {
  struct Case {
    const Color& color;
    Rgba light, dark;
  } cases[] = {
      {Palette::page(), Rgba::hex(0xF5F7FB), Rgba::hex(0x0B1220)},
      {Palette::brandTint(), Rgba::hex(0xEDF1FF), Rgba::hex(0x4C6FFF, 0.16)},
      {Palette::cardShadow(), Rgba::hex(0x0E1525, 0.05), Rgba::hex(0x000000, 0)},
      {Palette::headerShadow(), Rgba::hex(0x0E1525, 0.09), Rgba::hex(0x000000, 0.25)},
      {Palette::chartUp(), Rgba::hex(0xA8B8FF), Rgba::hex(0xA9B9FF)},
      {Palette::glass(), Rgba::hex(0xFFFFFF, 0.86), Rgba::hex(0x101A2D, 0.86)},
      {Palette::fieldEdge(), Rgba::hex(0xCBD2DE), Rgba::hex(0xFFFFFF, 0.14)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.color.resolve(Scheme::light), c.light);
    EXPECT_EQ(c.color.resolve(Scheme::dark), c.dark);
  }
  int n = 0;
  Palette::entries(n);
  // entries() writes the number of entries into n. Adding or dropping a colour means changing this
  // count too.
  EXPECT_EQ(n, 38);
}

TEST(PaletteTest, LightBrandColoursEqualTheFixedBlueAndFixedOnesNeverSwitch) {
  for (const Color* c : {&Palette::brand(), &Palette::chartDown(), &Palette::buttonBottom()})
    EXPECT_EQ(c->resolve(Scheme::light), Palette::tivaneBlue().resolve(Scheme::dark));
  for (const Color* c :
       {&Palette::tivaneBlue(), &Palette::gradientStart(), &Palette::gradientEnd()})
    EXPECT_TRUE(c->isFixed());
}

TEST(PaletteTest, HexIgnoresBitsAboveTheLowThreeBytes) {
  EXPECT_EQ(Rgba::hex(0xFF3A5BF5).qcolor(), QColor(0x3A, 0x5B, 0xF5));
  // Half opacity is 0.5 × 255 = 127.5, rounded up to 128.
  EXPECT_EQ(Rgba::hex(0x123456, 0.5).qcolor().alpha(), 128);
}

TEST(PaletteTest, SchemeComesFromTheChoiceThenTheDesktopThenLight) {
  struct Case {
    AppearanceChoice choice;
    std::optional<Scheme> desktop;
    Scheme want;
  } cases[] = {
      {AppearanceChoice::system, std::nullopt, Scheme::light},
      {AppearanceChoice::system, Scheme::dark, Scheme::dark},
      {AppearanceChoice::light, Scheme::dark, Scheme::light},
      {AppearanceChoice::dark, Scheme::light, Scheme::dark},
      {AppearanceChoice::dark, std::nullopt, Scheme::dark},
  };
  // Listeners stay for the process's life: the count must outlive this test.
  auto changes = std::make_shared<int>(0);
  Appearance::onChange([changes] { ++*changes; });
  for (const auto& c : cases) {
    Appearance::setSystemScheme(c.desktop);
    Appearance::apply(c.choice);
    EXPECT_EQ(Appearance::scheme(), c.want);
    // resolve() without an argument must use the scheme just applied.
    EXPECT_EQ(Palette::page().resolve(), Palette::page().resolve(c.want));
  }
  EXPECT_GT(*changes, 0);
  Appearance::apply(AppearanceChoice::system);
  Appearance::setSystemScheme(std::nullopt);
}

}  // namespace
}  // namespace tivane::ui
