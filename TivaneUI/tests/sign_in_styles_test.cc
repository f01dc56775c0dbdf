// The sign-in looks, rendered over black and probed: the states' fills,
// opacities, borders and the pill's shadow, and how the widgets size and
// take clicks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QtTest/QTest>

#include "TivaneUI/kit/text.h"
#include "TivaneUI/palette.h"
#include "TivaneUI/sign_in_styles.h"
#include "TivaneUI/sign_in_view.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

using testing::distance;
using testing::render;

// The colour a white overlay at `a` leaves on black.
QColor whiteOn(double a) {
  const int v = static_cast<int>(std::lround(255 * a));
  return QColor(v, v, v);
}

TEST(SignInStylesTest, GhostFillsAndLabelsPerState) {
  struct Case {
    const char* name;
    bool pressed, enabled;
    double fill;
  } cases[] = {
      {"idle", false, true, 0.09},
      {"pressed", true, true, 0.16},
      {"disabled", false, false, 0.05},
      {"pressed while disabled", true, false, 0.16},
  };
  for (const auto& c : cases) {
    const QImage img = render(
        200, 44,
        [&](QPainter& p) {
          GhostButtonStyle{}.paint(p, QRectF(0, 0, 200, 44), "", c.pressed, c.enabled);
        },
        Qt::black);
    // Inside the capsule, away from its 1-point edge.
    EXPECT_LE(distance(img.pixelColor(100, 10), whiteOn(c.fill)), 2) << c.name;
    EXPECT_EQ(img.pixelColor(1, 1), QColor(Qt::black)) << c.name << ": outside the capsule";
  }
  EXPECT_DOUBLE_EQ(GhostButtonStyle::textOpacity(false), 0.45);
  EXPECT_DOUBLE_EQ(GhostButtonStyle::textOpacity(true), 1);
}

TEST(SignInStylesTest, PillIsDimmedAndShadowlessWhenDisabledAndDarkerWhenPressed) {
  const auto shot = [](bool pressed, bool enabled) {
    return render(
        240, 80,
        [&](QPainter& p) {
          PillButtonStyle::paintShadow(p, QRectF(20, 10, 200, 44), enabled);
          PillButtonStyle{}.paint(p, QRectF(20, 10, 200, 44), "", pressed, enabled);
        },
        Qt::black);
  };
  const QImage idle = shot(false, true), pressed = shot(true, true), off = shot(false, false);
  const QColor mid = idle.pixelColor(120, 32);
  // The gradient's middle: between buttonTop and buttonBottom.
  EXPECT_LE(distance(mid, Palette::buttonBottom().q(Scheme::dark)), 20);
  const QColor down = pressed.pixelColor(120, 32);
  EXPECT_NEAR(mid.blue() - down.blue(), 0.07 * 255, 3) << "brightness -0.07";
  const QColor dim = off.pixelColor(120, 32);
  EXPECT_NEAR(dim.blue(), 0.45 * mid.blue(), 4) << "45 % over black";
  // Below the capsule the brand shadow shows, only when enabled.
  EXPECT_GT(idle.pixelColor(120, 60).blue(), 10);
  EXPECT_GT(pressed.pixelColor(120, 60).blue(), 10) << "a pressed pill keeps its shadow";
  EXPECT_EQ(off.pixelColor(120, 60), QColor(Qt::black));
}

TEST(SignInStylesTest, DarkFieldBorderFollowsTheFocus) {
  for (bool focused : {false, true}) {
    const QImage img = render(
        200, 44, [&](QPainter& p) { DarkField{}.paint(p, QRectF(0, 0, 200, 44), focused); },
        Qt::black);
    const QColor edge = img.pixelColor(100, 0), inner = img.pixelColor(100, 22);
    EXPECT_LE(distance(inner, whiteOn(0.07)), 2) << focused;
    if (focused) {
      EXPECT_GT(edge.blue(), 150) << "tivaneBlue";
      EXPECT_GT(img.pixelColor(100, 1).blue(), 60) << "1.5 points wide";
    } else {
      EXPECT_LE(distance(edge, whiteOn(0.07 + 0.12 * 0.93)), 3);
      EXPECT_LE(distance(img.pixelColor(100, 1), whiteOn(0.07)), 2) << "1 point wide";
    }
  }
}

TEST(SignInStylesTest, WidgetsSizeAndTakeClicksByTheirShape) {
  SignInButton compact(SignInButton::Look::compactGhost, "Change");
  const QSize s = compact.sizeHint();
  EXPECT_GE(s.height(), 30);
  EXPECT_LT(s.width(), 120) << "hugs its label";
  SignInButton pill(SignInButton::Look::pill, "Go");
  pill.resize(320, 44);
  pill.show();
  QSignalSpy clicks(&pill, &QPushButton::clicked);
  QTest::mouseClick(&pill, Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_EQ(clicks.count(), 0) << "the corner lies outside the capsule";
  QTest::mouseClick(&pill, Qt::LeftButton, {}, QPoint(160, 22));
  EXPECT_EQ(clicks.count(), 1);

  DarkLineEdit field(56);
  EXPECT_EQ(field.height(), 56);
  EXPECT_EQ(field.textMargins().left(), 16);
  EXPECT_EQ(field.textMargins().right(), 16);
}

// The message line over black: its symbol, in the message's colour, at the
// leading edge of the first line, the text beside it.
TEST(SignInStylesTest, StatusLineDrawsItsSymbolPerKind) {
  using Kind = SignInScreen::Message::Kind;
  const Kind kinds[] = {Kind::error, Kind::info, Kind::confirmation};
  const auto shot = [](const std::string& text, const std::string& symbol, const QColor& c) {
    QWidget back;
    back.setAutoFillBackground(true);
    QPalette pal = back.palette();
    pal.setColor(QPalette::Window, Qt::black);
    back.setPalette(pal);
    back.resize(320, 60);
    auto* line = new StatusLine(text, symbol, c, &back);
    line->setGeometry(0, 0, 320, line->heightForWidth(320));
    return std::make_pair(testing::grab(back), line->iconRect());
  };
  // The symbol alone where the line puts it.
  const auto reference = [](const std::string& symbol, const QColor& c, const QRectF& box) {
    return render(
        320, 60, [&](QPainter& p) { Symbols::draw(p, symbol, box, c); }, Qt::black);
  };
  const auto iconDistance = [](const QImage& a, const QImage& b, const QRectF& box) {
    int worst = 0;
    for (int y = static_cast<int>(box.top()); y < static_cast<int>(box.bottom()); ++y)
      for (int x = static_cast<int>(box.left()); x < static_cast<int>(box.right()); ++x)
        worst = std::max(worst, distance(a.pixelColor(x, y), b.pixelColor(x, y)));
    return worst;
  };
  for (Kind k : kinds) {
    const std::string symbol = SignInView::messageSymbol(k);
    const QColor colour = SignInView::messageColor(k);
    const auto [img, box] = shot("Try again.", symbol, colour);
    ASSERT_TRUE(box.isValid()) << symbol;
    // Left of every mark, inside the disc: the message's colour.
    EXPECT_LE(
        distance(img.pixelColor(static_cast<int>(box.left()) + 2, static_cast<int>(box.top()) + 7),
                 colour),
        4)
        << symbol;
    EXPECT_LE(iconDistance(img, reference(symbol, colour, box), box), 8) << symbol;
    for (Kind other : kinds) {
      if (other == k) continue;
      EXPECT_GT(iconDistance(img, reference(SignInView::messageSymbol(other), colour, box), box),
                30)
          << symbol << " is not " << SignInView::messageSymbol(other);
    }
    // The text starts after the symbol's column, in the same colour.
    bool text = false;
    for (int y = 0; y < 20 && !text; ++y)
      for (int x = static_cast<int>(box.right()) + 1; x < 120 && !text; ++x)
        text = distance(img.pixelColor(x, y), colour) < 60;
    EXPECT_TRUE(text) << symbol;
  }

  // A long text wraps within the width; the symbol stays on the first line.
  const std::string longText(40, 'w');
  StatusLine line(longText + " " + longText + " " + longText, "info.circle.fill", Qt::white);
  const QFont f = systemFont(13, Weight::medium);
  EXPECT_GE(line.heightForWidth(200), 2 * lineHeight(f));
  EXPECT_LT(line.iconRect().bottom(), lineHeight(f) + 1);
}

}  // namespace
}  // namespace tivane::ui
