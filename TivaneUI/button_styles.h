#pragma once

// The brand button (the page's main action, brand gradient) and the flat
// header button, drawn for a pressed, enabled and appearance state, and the
// clickable widgets that carry them.

#include <functional>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QPainterPath>
#include <QPushButton>

#include "TivaneUI/kit/color.h"
#include "TivaneUI/kit/motion.h"

namespace tivane::ui {

struct ButtonLabel {
  std::string text;
  std::optional<std::string> symbol;  // drawn before the text
  bool spinner = false;               // a small progress indicator before the text
};

struct BrandButtonStyle {
  double height = 44;
  double radius = 12;
  double fontSize = 15;
  bool dimmed = false;

  // 0.45 disabled; enabled 0.72 dimmed, else 1.
  static double opacity(bool enabled, bool dimmed);
  // Brand shadow only for an enabled, undimmed button.
  static double shadowOpacity(bool enabled, bool dimmed);
  static constexpr double pressedBrightness = -0.07;
  static constexpr double pressedScale = 0.985;
  static constexpr double pressDuration = 0.12;
  // `pressed` runs 0 (up) to 1 (down) so that the change can animate.
  // The glow, then the face.
  void paint(QPainter& p, const QRectF& r, const ButtonLabel& label, double pressed,
             bool enabled) const;
  // The brand glow alone: it falls up to 14 points below the button, so a
  // parent paints it where the button's own widget would cut it off.
  void paintGlow(QPainter& p, const QRectF& r, double pressed, bool enabled) const;
  void paintFace(QPainter& p, const QRectF& r, const ButtonLabel& label, double pressed,
                 bool enabled) const;
  // How far the glow reaches past the button's rectangle on each side.
  static QMarginsF glowMargins();
};

struct HeaderButtonStyle {
  Color tone;
  Color fill;
  bool compact = false;
  double height = 44;
  double radius = 12;

  struct Metrics {
    double radius, fontSize, padding, minHeight;
  };
  Metrics metrics() const;
  static double opacity(bool enabled) { return enabled ? 1 : 0.6; }
  static constexpr double pressedBrightness = -0.04;
  // The size it takes in a row offering `width`: compact hugs its label.
  QSizeF size(const ButtonLabel& label, double width) const;
  void paint(QPainter& p, const QRectF& r, const ButtonLabel& label, bool pressed,
             bool enabled) const;
};

// The toolkit's bordered push button as the pages draw it: a rounded bezel
// with a faint fill of the text colour and a hairline edge. The large
// control size is taller with a bigger label; a destructive button labels
// in the danger colour.
struct BorderedButtonStyle {
  enum class ControlSize { regular, large };
  ControlSize controlSize = ControlSize::regular;
  bool destructive = false;

  struct Metrics {
    double height, fontSize, padding, radius;
  };
  Metrics metrics() const;
  static double fillOpacity(bool pressed) { return pressed ? 0.16 : 0.07; }
  static double opacity(bool enabled) { return enabled ? 1 : 0.45; }
  Color labelColor() const;
  // Its label's width with the padding, at least as tall as the size asks.
  QSizeF size(const ButtonLabel& label) const;
  void paint(QPainter& p, const QRectF& r, const ButtonLabel& label, bool pressed,
             bool enabled) const;
};

// A push button drawn in the bordered look, at its own size; clicks count
// inside the bezel only.
class BorderedPushButton : public QPushButton {
 public:
  BorderedPushButton(BorderedButtonStyle style, const QString& text,
                     std::optional<std::string> symbol = std::nullopt, QWidget* parent = nullptr);
  const BorderedButtonStyle& buttonStyle() const { return style_; }
  ButtonLabel label() const { return {text().toStdString(), symbol_}; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  BorderedButtonStyle style_;
  std::optional<std::string> symbol_;
};

// The brand face: the button gradient in `shape`, and `edge` stroked with
// white from 22 % at the top to 3 % at the bottom of `r`.
void paintBrandFace(QPainter& p, const QRectF& r, const QPainterPath& shape,
                    const QPainterPath& edge, Scheme scheme);

// Draws a label (symbol, spinner, text) centred in `r`.
void paintButtonLabel(QPainter& p, const QRectF& r, const ButtonLabel& label, const QFont& font,
                      const QColor& color);

// A button drawn by one of the styles. Clicks count only inside the rounded shape.
class StyledButton : public QAbstractButton {
 public:
  using Style = std::variant<BrandButtonStyle, HeaderButtonStyle>;
  explicit StyledButton(Style style, QWidget* parent = nullptr);
  ~StyledButton() override;
  void setStyle(Style s);
  void setLabel(ButtonLabel l);
  const ButtonLabel& label() const { return label_; }
  const Style& buttonStyle() const { return style_; }
  QSize sizeHint() const override;
  void setAction(std::function<void()> action) { action_ = std::move(action); }
  // The parent paints a brand button's glow (paintGlowIn) and is repainted
  // under the button as it moves; the button paints its face only.
  void setGlowInParent(bool on);
  void paintGlowIn(QPainter& parentPainter) const;
  // Plays the insertion: opacity from 0 and scale from 0.96, on `animation`;
  // none shows the button at once.
  void enter(std::optional<Animation> animation);
  double entrance() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  bool event(QEvent* e) override;
  bool hitButton(const QPoint& pos) const override;
  void nextCheckState() override {}

 private:
  Style style_;
  ButtonLabel label_;
  std::function<void()> action_;
  // The insertion's opacity and scale about `r`'s centre, at time `now`.
  void applyEntrance(QPainter& p, const QRectF& r, double now) const;
  void updateGlow();

  AnimatedValue press_;
  AnimatedValue entrance_{1};
  bool glowInParent_ = false;
  QRect glowArea_;  // in the parent's coordinates, last repainted
  int clockSub_ = 0;
};

}  // namespace tivane::ui
