/*
 * Checks the drawn components in two ways: by painting them into an off-screen image and sampling
 * pixels, and by calling their size, text and colour functions directly. Expected colours come
 * from the palette for a given scheme, so tests that depend on the appearance hold a SchemeGuard
 * while they paint. Tests that compare translated text set the chosen language first and reset it
 * to nullopt afterwards. The mark is also compared with a rendering made by external command-line
 * tools, and that test is skipped when they are missing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QImage>

#include "TivaneKit/l10n.h"
#include "TivaneUI/avatar.h"
#include "TivaneUI/button_styles.h"
#include "TivaneUI/cards.h"
#include "TivaneUI/counting_text.h"
#include "TivaneUI/header_sky.h"
#include "TivaneUI/horizon_background.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/latency_label.h"
#include "TivaneUI/loading.h"
#include "TivaneUI/mark.h"
#include "TivaneUI/palette.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

using kit::Latency;
using testing::distance;
using testing::render;

// Source-over blending on an opaque bottom colour, channel by channel and rounded. A channel of 0
// over 255 at alpha 0.45 gives 255 * 0.55 = 140.25, so 140. The alpha of the two colours
// themselves is ignored.
QColor over(QColor top, QColor bottom, double alpha) {
  auto mix = [&](int a, int b) {
    return static_cast<int>(std::lround(a * alpha + b * (1 - alpha)));
  };
  return QColor(mix(top.red(), bottom.red()), mix(top.green(), bottom.green()),
                mix(top.blue(), bottom.blue()));
}

// Applies an appearance for the length of a scope. The destructor goes back to system and not to
// the earlier choice, so guards must follow one another and not nest: an inner one would end the
// outer one's effect.
class SchemeGuard {
 public:
  explicit SchemeGuard(AppearanceChoice c) { Appearance::apply(c); }
  ~SchemeGuard() { Appearance::apply(AppearanceChoice::system); }
};

// The button's centre: where the gradient is halfway from top to bottom.
QColor brandMid(Scheme s) {
  // Integer division drops the half, so the result can be one step below the true midpoint in a
  // channel; the comparison in the test leaves room for that.
  const QColor t = Palette::buttonTop().q(s), b = Palette::buttonBottom().q(s);
  return QColor((t.red() + b.red()) / 2, (t.green() + b.green()) / 2, (t.blue() + b.blue()) / 2);
}

TEST(ButtonStyleTest, BrandButtonIsCompositedAtItsOpacityAndOnlyAnActiveOneCastsTheBrandShadow) {
  SchemeGuard light(AppearanceChoice::light);
  // Disabled outranks dimmed: both disabled rows expect 0.45, and 0.72 applies just to an enabled,
  // dimmed button. The shadow needs enabled and not dimmed together.
  struct Case {
    bool enabled, dimmed;
    double opacity;
    bool shadow;
  } cases[] = {
      {false, false, 0.45, false},
      {false, true, 0.45, false},
      {true, true, 0.72, false},
      {true, false, 1.0, true},
  };
  for (const auto& c : cases) {
    const QImage img = render(
        240, 90,
        [&](QPainter& p) {
          BrandButtonStyle{44, 12, 15, c.dimmed}.paint(
              p, QRectF(20, 10, 200, 44), ButtonLabel{"", std::nullopt, false}, 0, c.enabled);
        },
        Qt::white);
    // x 40 is clear of the label; the middle row is the gradient's midpoint.
    const QColor got = img.pixelColor(40, 32);
    EXPECT_LE(distance(got, over(brandMid(Scheme::light), Qt::white, c.opacity)), 4)
        << c.enabled << c.dimmed << " got " << got.name().toStdString();
    // The button spans y 10 to 54, so row 60 lies 6 points below it and can differ from white only
    // through the shadow.
    const QColor below = img.pixelColor(120, 60);
    EXPECT_EQ(distance(below, Qt::white) > 6, c.shadow)
        << "shadow under the button: " << below.name().toStdString();
  }
}

TEST(ButtonStyleTest, PressingDarkensAndShrinksTheBrandButton) {
  SchemeGuard light(AppearanceChoice::light);
  auto draw = [](double pressed) {
    return render(
        240, 64,
        [&](QPainter& p) {
          BrandButtonStyle{44, 12, 15, false}.paint(p, QRectF(20, 10, 200, 44), ButtonLabel{},
                                                    pressed, true);
        },
        Qt::white);
  };
  // Both samples sit on row 32, the middle of the button, away from the rounded corners. Shrinking
  // takes 3 points off the width of 200, so the left edge moves from x 20 to 21.5 and pixel 21 is
  // only partly covered when pressed.
  const QImage up = draw(0), down = draw(1);
  EXPECT_LT(down.pixelColor(40, 32).blue(), up.pixelColor(40, 32).blue() - 10)
      << "brightness -0.07";
  // 98.5 % of 200 wide: the left edge moves in by 1.5 points.
  EXPECT_LT(distance(down.pixelColor(21, 32), Qt::white),
            distance(up.pixelColor(21, 32), Qt::white));
}

TEST(ButtonStyleTest, HeaderButtonSizesAndHitShape) {
  // The 99 and 30 are far from the expected 32 and 10, so a metric taken from the caller's values
  // would show up at once.
  const HeaderButtonStyle compact{Palette::text(), Palette::headerButton(), true, 99, 30};
  const auto m = compact.metrics();
  EXPECT_EQ(m.radius, 10);
  EXPECT_EQ(m.fontSize, 13);
  EXPECT_EQ(m.padding, 14);
  EXPECT_EQ(m.minHeight, 32) << "compact ignores height and radius";
  const ButtonLabel label{"Switch to Auto", std::nullopt, false};
  // 500 is the width on offer; the compact style has to stay well below it, while the full style
  // further down takes all of its 333.
  const QSizeF cs = compact.size(label, 500);
  EXPECT_LT(cs.width(), 200) << "hugs its label";
  EXPECT_GE(cs.height(), 32);
  const HeaderButtonStyle full{Palette::danger(), Palette::headerButton(), false, 44, 12};
  EXPECT_EQ(full.size(ButtonLabel{"Go", std::nullopt, false}, 333).width(), 333)
      << "fills the width";
  StyledButton b(full);
  b.resize(200, 44);
  int clicks = 0;
  b.setAction([&] { ++clicks; });
  b.click();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(HeaderButtonStyle::opacity(false), 0.6);
}

TEST(CardTest, CardShadowIsInvisibleInDarkAndShowsInLight) {
  for (Scheme s : {Scheme::dark, Scheme::light}) {
    // The card is painted without being told a scheme, so the applied appearance has to match the
    // s used to look up the expected colours.
    SchemeGuard g(s == Scheme::dark ? AppearanceChoice::dark : AppearanceChoice::light);
    const QColor page = Palette::page().q(s);
    const QImage img = render(
        120, 80, [](QPainter& p) { Card{18}.paintBackground(p, QRectF(10, 10, 100, 50)); }, page);
    // The card ends at y 60, so row 61 is just outside it and shows either the bare page or the
    // shadow.
    const QColor below = img.pixelColor(60, 61);
    if (s == Scheme::dark) {
      EXPECT_EQ(below, page) << "no visible shadow in dark";
    } else {
      EXPECT_NE(below, page) << "a faint shadow in light";
    }
    EXPECT_LE(distance(img.pixelColor(60, 35), Palette::card().q(s)), 1);
    EXPECT_LE(distance(img.pixelColor(10, 35), Palette::border().q(s)), 40)
        << "the border is drawn inside";
  }
}

TEST(CardTest, BadgeColoursAndPaddingsFollowToneAndSize) {
  struct Case {
    Badge::Tone tone;
    const Color& text;
    const Color& fill;
  } cases[] = {
      {Badge::Tone::neutral, Palette::text2(), Palette::track()},
      {Badge::Tone::brand, Palette::brandText(), Palette::brandTint()},
      {Badge::Tone::success, Palette::success(), Palette::successTint()},
      {Badge::Tone::warning, Palette::warning(), Palette::warningTint()},
      {Badge::Tone::danger, Palette::danger(), Palette::dangerTint()},
  };
  // Addresses are compared, not colour values: a tone that used another palette entry of equal
  // colour would still fail. This relies on the palette functions returning a reference to the
  // same object on each call.
  for (const auto& c : cases) {
    EXPECT_EQ(&Badge::colors(c.tone).text, &c.text);
    EXPECT_EQ(&Badge::colors(c.tone).fill, &c.fill);
  }
  EXPECT_EQ(Badge({"Trial", Badge::Tone::brand, true}).padding(), QSizeF(6, 2));
  EXPECT_EQ(Badge({"Trial", Badge::Tone::brand, false}).padding(), QSizeF(8, 3));
  // A missing subtitle and an empty one are different inputs: nullopt leaves one row, an empty
  // string gives two.
  EXPECT_EQ(SectionHeader({"Title", std::nullopt}).rows(), 1);
  EXPECT_EQ(SectionHeader({"Title", std::string()}).rows(), 2)
      << "an empty subtitle still makes a row";
}

TEST(HeaderSkyTest, RimAndGlowFollowTheSize) {
  // The radius is not a fixed multiple of the width: 400 gives 2.25 times the width, 800 gives 1.5
  // times.
  EXPECT_EQ(HeaderSky::rimRadius(400), 900);
  EXPECT_EQ(HeaderSky::rimRadius(800), 1200);
  EXPECT_DOUBLE_EQ(HeaderSky::glowRadius(600, 200), 420);
  // The rim is the top of a large circle. With rise 0 its highest point lies on the rectangle's
  // bottom edge, so the centre is at y 120 + 900 = 1020.
  const RimGeometry g = RimGeometry::make(QRectF(0, 0, 400, 120), 0, 900);
  EXPECT_DOUBLE_EQ(g.centre.y() - g.radius, 120) << "rise 0 touches the bottom edge";
  // Without the rim only the gradients: the bottom row is the sky's bottom colour in both
  // appearances.
  for (Scheme s : {Scheme::light, Scheme::dark}) {
    const QImage img = render(300, 100, [&](QPainter& p) {
      HeaderSky{30, false}.paint(p, QRectF(0, 0, 300, 100), s);
    });
    EXPECT_LE(distance(img.pixelColor(5, 99), Palette::skyBottom().q(s)), 8);
    const QImage rim = render(300, 100, [&](QPainter& p) {
      HeaderSky{30, true}.paint(p, QRectF(0, 0, 300, 100), s);
    });
    // A rise of 30 in a height of 100 puts the arc's top at y 70 in the middle column, x 150, and
    // row 69 is right above it. Comparing with the rimless image at the same pixel rules out the
    // gradient as the cause.
    EXPECT_GT(distance(rim.pixelColor(150, 69), img.pixelColor(150, 69)), 8)
        << "the rim's edge line, 30 points up";
  }
}

TEST(LatencyLabelTest, PresentationByMeasurementAndFlags) {
  kit::L10n::setChosenLanguage(std::string("en"));
  using K = LatencyLabel::Kind;
  // A measured number is shown as text whatever the flags say. Without a measurement, a measurable
  // location shimmers while measuring and shows nothing when idle, even with dash set; one that
  // can't be measured shows the dash only if dash is set. Unreachable also follows dash, even
  // during measuring. The values 99, 100, 249 and 250 sit on both sides of the two limits: below
  // 100 is good, from 250 on is slow.
  struct Case {
    std::optional<Latency> l;
    bool measurable, measuring, dash;
    K kind;
    const char* text;
    const Color* color;
    const char* description;
  } cases[] = {
      {std::nullopt, true, true, true, K::shimmer, "\u2013", &Palette::text3(),
       "No measurement for this location"},
      {std::nullopt, true, false, true, K::nothing, "\u2013", &Palette::text3(),
       "No measurement for this location"},
      {std::nullopt, false, false, true, K::text, "\u2013", &Palette::text3(),
       "No measurement for this location"},
      {std::nullopt, false, true, false, K::nothing, "\u2013", &Palette::text3(),
       "No measurement for this location"},
      {Latency::unreachable(), true, true, true, K::text, "\u2013", &Palette::text3(),
       "Not reachable right now"},
      {Latency::unreachable(), true, true, false, K::nothing, "\u2013", &Palette::text3(),
       "Not reachable right now"},
      {Latency::ms(99), true, false, false, K::text, "99 ms", &Palette::success(),
       "Response time: 99 ms (Good)"},
      {Latency::ms(100), true, false, false, K::text, "100 ms", &Palette::warning(),
       "Response time: 100 ms (Fair)"},
      {Latency::ms(249), false, false, false, K::text, "249 ms", &Palette::warning(),
       "Response time: 249 ms (Fair)"},
      {Latency::ms(250), true, true, true, K::text, "250 ms", &Palette::danger(),
       "Response time: 250 ms (Slow)"},
  };
  // Text, colour and description are checked for the shimmer and nothing kinds too, since they
  // must hold a valid value even when no text is drawn.
  for (const auto& c : cases) {
    const LatencyLabel l{c.l, c.measurable, 13, c.measuring, c.dash};
    EXPECT_EQ(l.kind(), c.kind) << c.description;
    EXPECT_EQ(l.text(), c.text);
    EXPECT_EQ(&l.color(), c.color) << c.text;
    EXPECT_EQ(l.description(), c.description);
  }
  const LatencyLabel shimmer{std::nullopt, true, 13, true, true};
  // The placeholder scales with the font size: 13 * 3.4 = 44.2 wide and one font size high.
  EXPECT_NEAR(shimmer.shimmerSize().width(), 44.2, 1e-9);
  EXPECT_EQ(shimmer.shimmerSize().height(), 13);
  kit::L10n::setChosenLanguage(std::string("id"));
  EXPECT_EQ(LatencyLabel({Latency::ms(300), true, 13, false, true}).description(),
            "Waktu respons: 300 ms (Lambat)");
  kit::L10n::setChosenLanguage(std::nullopt);
}

TEST(LoadingTest, ShimmerBandAndCardBars) {
  // For a block 300 wide the band is 0.6 of it, 180. The same share of 50 would be 30, yet 80 is
  // expected, so narrow blocks keep a wider band. The offset runs from minus the band's width to
  // the block's width, which starts and ends the sweep out of sight.
  EXPECT_EQ(ShimmerBlock::bandWidth(50), 80);
  EXPECT_EQ(ShimmerBlock::bandOffset(0, 50), -80);
  EXPECT_EQ(ShimmerBlock::bandOffset(1, 50), 50);
  EXPECT_EQ(ShimmerBlock::bandWidth(300), 180);
  // Seven whole periods of 1.3 plus half a period: only the remainder counts, so progress is 0.5.
  EXPECT_NEAR(ShimmerBlock::progress(1.3 * 7 + 0.65), 0.5, 1e-9)
      << "every shimmer shares one phase";
  // The last card gets the shorter third bar. A single card is also the last one, so index 0 of 1
  // gives 140 while index 0 of 3 gives 200.
  EXPECT_EQ(LoadingCards::thirdBarWidth(0, 1), 140);
  EXPECT_EQ(LoadingCards::thirdBarWidth(0, 3), 200);
  EXPECT_EQ(LoadingCards::thirdBarWidth(1, 3), 200);
  EXPECT_EQ(LoadingCards::thirdBarWidth(2, 3), 140);
  EXPECT_EQ(LoadingCards{0}.height(), 0);
  // Under reduce motion the bar is plain: two renders at different times match.
  auto at = [](double t, bool reduce) {
    return render(200, 20, [&](QPainter& p) {
      ShimmerBlock{6, Palette::text()}.paint(p, QRectF(0, 0, 200, 20), t, reduce);
    });
  };
  EXPECT_EQ(at(0.1, true), at(0.7, true));
  // Both times fall within one period of 1.3, so the moving band stands at different places and
  // the images must differ.
  EXPECT_NE(at(0.1, false), at(0.7, false));
  const QRectF logo = splashLogoRect(QRectF(0, 0, 300, 500));
  EXPECT_EQ(logo.center(), QPointF(150, 250));
}

// The initials are the first character, in upper case, of at most two words. Only spaces separate
// words, so a tab does not start a second one, and runs of spaces count as one gap. A character
// here is what a reader sees as one: a letter with its combining accent, or an emoji with its skin
// tone, is never cut apart. With no word at all the result is a question mark.
TEST(AvatarTest, InitialsFromSpaceSeparatedWords) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"alpha beta", "AB"},
      {"alpha", "A"},
      {"  alpha   beta gamma ", "AB"},
      {"alpha\tbeta", "A"},
      {"", "?"},
      {"    ", "?"},
      {"\xC3\xA9lise", "\xC3\x89"},              // é → É
      {"e\xCC\x81mile zola", "E\xCC\x81Z"},      // a combining accent stays with its letter
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // an emoji has no upper case
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ok", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBDO"},
  };
  for (const auto& c : cases) EXPECT_EQ(Avatar::shown(c.name), c.want) << c.name;
  EXPECT_NEAR(Avatar::fontSize(28), 10.64, 1e-9);
  EXPECT_EQ(GlowAvatar::outerSize(64), 72);
}

TEST(HorizonTest, RiseAndRadius) {
  // At 600 the rise is a fifth of the height. A fifth of 1000 would be 200, but 150 is expected,
  // so tall windows stop short of that share.
  EXPECT_EQ(HorizonBackground::usualRise(600), 120);
  EXPECT_EQ(HorizonBackground::usualRise(1000), 150);
  // 480 is 0.48 of 1000. The same share of 800 would be 384, below the expected 420, so smaller
  // sizes keep a larger planet.
  EXPECT_EQ(HorizonBackground::planetRadius(800), 420);
  EXPECT_DOUBLE_EQ(HorizonBackground::planetRadius(1000), 480);
  const HorizonBackground zero{0};
  EXPECT_DOUBLE_EQ(zero.centre(800, 600).y() - 420, 600) << "rise 0: the top edge at the bottom";
  // Fixed colours: identical in both appearances.
  auto draw = [] {
    return render(200, 150,
                  [](QPainter& p) { HorizonBackground{40}.paint(p, QRectF(0, 0, 200, 150)); });
  };
  // Declared outside the two scopes so that the images outlive the guards, and the first guard
  // ends before the second one begins.
  QImage a, b;
  {
    SchemeGuard g(AppearanceChoice::dark);
    a = draw();
  }
  {
    SchemeGuard g(AppearanceChoice::light);
    b = draw();
  }
  EXPECT_EQ(a, b);
  // The lit rim: a near-white line along the planet's top, whiter than the
  // body's light-blue edge and than the sky above and the body below.
  const int top = static_cast<int>(std::lround(150 - 40.0));
  // Red tells the near-white rim from light blue, where the blue channel is high in both. Column
  // 100 is the middle, where the arc reaches its top at y 110.
  const auto red = [&](int y) { return a.pixelColor(100, y).red(); };
  EXPECT_GT(red(top), 200) << "no white rim at the planet's top (the body's edge alone is 169)";
  EXPECT_LT(red(top - 6), red(top) - 60) << "the sky above";
  EXPECT_LT(red(top + 6), red(top) - 60) << "the planet's body below";
}

TEST(CountingTextTest, CountsInWholeNumbersAndJumpsUnderReduceMotion) {
  kit::L10n::setChosenLanguage(std::string("en"));
  CountingText c = CountingText::count(0);
  c.set(3, 0, false);
  // Adding 0.01 repeatedly gathers rounding error, so the loop may not land exactly on 0.6; the
  // end value is therefore checked on its own below.
  for (double t = 0; t <= 0.6; t += 0.01) {
    const std::string s = c.textAt(t);
    EXPECT_EQ(s.find('.'), std::string::npos) << s;
  }
  EXPECT_EQ(c.textAt(0.6), "3");
  CountingText r = CountingText::count(1000);
  // The text is read at time 5, the very moment of the change, so a count that still had to run
  // from 1000 could not pass.
  r.set(2000, 5, true);
  EXPECT_EQ(r.textAt(5), "2,000") << "reduce motion: the final text at once";
  CountingText b = CountingText::bytes(0);
  b.set(1234567, 0, false);
  EXPECT_EQ(b.textAt(0.6), kit::Formatting::bytes(1234567, "en_US"));
  // A caller's own formatter gets the raw value, here 1.5, and does the rounding itself.
  CountingText half(1.5,
                    [](double v) { return std::to_string(static_cast<int64_t>(std::round(v))); });
  EXPECT_EQ(half.textAt(0), "2") << "halves round away from zero";
  kit::L10n::setChosenLanguage(std::nullopt);
}

TEST(FlagTest, CountryFlagsDrawInColourFromTheEmojiFont) {
  if (!emojiFamily()) GTEST_SKIP() << "no colour emoji font";
  const QImage img = render(40, 40, [](QPainter& p) {
    p.setFont(emojiFont(24));
    p.drawText(QRectF(0, 0, 40, 40), Qt::AlignCenter,
               QString::fromStdString(kit::Formatting::flag("id")));
  });
  int red = 0, white = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      const QColor c = img.pixelColor(x, y);
      // Faint pixels, such as blended edges, are left out. Each chain of comparisons below is a
      // bool that adds 0 or 1 to its count.
      if (c.alpha() < 200) continue;
      red += c.red() > 180 && c.green() < 90 && c.blue() < 90;
      white += c.red() > 220 && c.green() > 220 && c.blue() > 220;
    }
  EXPECT_GT(red, 20) << "Indonesia's flag: red over white";
  EXPECT_GT(white, 20);
}

// The mark drawn by QPainter against the same strokes rendered from SVG by
// librsvg, compared by ImageMagick.
TEST(MarkTest, StrokesMatchAnIndependentSvgRenderer) {
  if (std::system("command -v rsvg-convert >/dev/null && command -v compare >/dev/null") != 0)
    GTEST_SKIP() << "rsvg-convert or ImageMagick missing";
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("tivane_ui_mark_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Has to match the 256 written out in the rsvg-convert command below, or the two images would
  // differ in size.
  constexpr int side = 256;
  { std::ofstream(dir / "mark.svg") << TivaneMark::svg(side, false); }
  QImage ours(side, side, QImage::Format_ARGB32);
  ours.fill(Qt::white);
  {
    // The painter lives in its own block because it must be finished before the image is saved.
    QPainter p(&ours);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = side / 64.0;
    for (const auto& st : TivaneMark::strokes()) {
      // The path is scaled before stroking and the painter is not, so the pen's width needs the
      // same factor, 256 / 64 = 4.
      QPen pen(Qt::black, st.width * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
      p.strokePath(QTransform::fromScale(s, s).map(st.path), pen);
    }
  }
  ASSERT_TRUE(ours.save(QString::fromStdString((dir / "ours.png").string())));
  const std::string d = dir.string();
  ASSERT_EQ(std::system(("rsvg-convert -b white -w 256 -h 256 -o '" + d + "/theirs.png' '" + d +
                         "/mark.svg'")
                            .c_str()),
            0);
  // AE with a fuzz: pixels that differ by more than anti-aliasing does.
  const std::string cmd =
      "compare -metric AE -fuzz 30% '" + d + "/ours.png' '" + d + "/theirs.png' null: 2>&1";
  // compare writes its metric to stderr, hence the 2>&1, and exits with a non-zero status when the
  // images differ. The count is therefore read from the output, not from the status.
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // Zero-filled and read one byte short, so buf stays a terminated string for the failure message.
  char buf[128] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  pclose(f);
  const double differing = std::atof(std::string(buf, n).c_str());
  int inked = 0;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) inked += qGray(ours.pixel(x, y)) < 128;
  // Without a minimum of ink, two blank images would match perfectly. It also anchors the limit
  // below: 4000 dark pixels allow fewer than 40 to differ.
  EXPECT_GT(inked, 4000);
  EXPECT_LT(differing, inked * 0.01) << "differing pixels: " << buf;
  fs::remove_all(dir);
}

TEST(MarkTest, MenuBarImagesKeepTheirWidthAndDimAsOneGroup) {
  const auto on = TivaneMark::menuBarImage(true), off = TivaneMark::menuBarImage(false);
  EXPECT_EQ(on.width, 15);
  EXPECT_EQ(on.height, 16);
  EXPECT_TRUE(on.isTemplate);
  EXPECT_EQ(on.accessibilityDescription, "Tivane VPN");
  int maxOff = 0, maxOn = 0;
  // The bounds come from the off image but index both, so the two images need the same size.
  for (int y = 0; y < off.image.height(); ++y)
    for (int x = 0; x < off.image.width(); ++x) {
      maxOff = std::max(maxOff, off.image.pixelColor(x, y).alpha());
      maxOn = std::max(maxOn, on.image.pixelColor(x, y).alpha());
    }
  EXPECT_EQ(maxOn, 255);
  // 0.45 * 255 is about 115. Were each stroke dimmed by itself, two overlapping ones would reach 1
  // - 0.55 * 0.55, about 0.70 or alpha 178, so the maximum reveals whether the strokes are dimmed
  // as one.
  EXPECT_NEAR(maxOff, 115, 2) << "overlaps no darker than single strokes at 45 %";
  // Widely different numbers must give the same width, so the menu bar item doesn't jump as its
  // text changes.
  const auto a = TivaneMark::menuBarImage(0, 0, "en_US"),
             b = TivaneMark::menuBarImage(999900, 999900, "en_US");
  const auto c = TivaneMark::menuBarImage(99999999999999, 5, "en_US");
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.width, c.width) << "a text wider than the reserve does not grow the image";
  EXPECT_EQ(a.height, 22);
  EXPECT_EQ(a.image.width(), static_cast<int>(a.width));
  // LogoMark at 64 draws the strokes at their design widths: the stem is 6 points across.
  const QImage logo = render(64, 64, [](QPainter& p) { paintLogoMark(p, QPointF(0, 0), 64); });
  // Counts white pixels along row 40, which crosses the stem. The tolerance of 1 covers an edge
  // pixel that is only partly white.
  int white = 0;
  for (int x = 10; x < 26; ++x)
    white += logo.pixelColor(x, 40).red() > 200 && logo.pixelColor(x, 40).blue() > 200 &&
             logo.pixelColor(x, 40).green() > 200;
  EXPECT_NEAR(white, 6, 1);
}

}  // namespace
}  // namespace tivane::ui
