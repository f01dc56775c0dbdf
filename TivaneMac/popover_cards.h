#pragma once

// The popover's location grid cells: the Auto card and one card per
// location. Each paints its own chrome (fill and border by selection and
// hover, the check mark over its top-trailing corner) and shrinks a little
// while held. The values come from the shell's plain derivations; the cards
// only draw them.

#include <optional>
#include <string>

#include <QAbstractButton>
#include <QPointer>

#include "TivaneKit/account.h"
#include "TivaneKit/formatting.h"
#include "TivaneMac/shell_model.h"
#include "TivaneUI/kit/motion.h"

namespace tivane::ui {

// A card that acts as a button: scaled to 0.97 about its centre while
// pressed, the change eased out over 0.12 s; nothing else of its look moves.
struct PressScaleStyle {
  static constexpr double pressedScale = 0.97;
  static Animation animation() { return Animation::easeOut(0.12); }
  static double target(bool pressed) { return pressed ? pressedScale : 1.0; }
};

class PopoverCardButton : public QAbstractButton {
 public:
  static constexpr double kPadding = 10, kRadius = 12;
  // The check mark sits 5 points past the card's top and trailing edges.
  static constexpr double kCheckShift = 5;

  PopoverCardButton(bool selected, QWidget* parent);
  ~PopoverCardButton() override;

  bool selected() const { return selected_; }
  bool hovered() const { return hover_; }
  // The scale drawn now.
  double scale() const;
  // The chrome's fill and border as they are drawn now.
  QColor fill() const;
  QColor border() const;
  double borderWidth() const { return selected_ ? 1.5 : 1; }
  // The check mark, shown over the corner while the card is selected.
  QWidget* check() const { return check_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {10, heightForWidth(10)}; }

 protected:
  // The label's content inside the padding; its height for a width.
  virtual void paintContent(QPainter& p, const QRectF& r) const = 0;
  virtual double contentHeight(double width) const = 0;
  // Whether a part of the content animates (a placeholder bar).
  virtual bool shimmering() const { return false; }
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void moveEvent(QMoveEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void setOpacity(double o) { opacity_ = o; }

 private:
  void placeCheck();
  void pressChanged();
  bool selected_;
  bool hover_ = false;
  double opacity_ = 1;
  AnimatedValue scale_{1};
  int clockSub_ = 0;
  // A child of the popover, so that it may reach past the card's edges.
  QPointer<QWidget> check_;
};

class AutoCardButton : public PopoverCardButton {
 public:
  AutoCardButton(bool selected, std::optional<std::string> target, QWidget* parent);
  const std::optional<std::string>& target() const { return target_; }

 protected:
  void paintContent(QPainter& p, const QRectF& r) const override;
  double contentHeight(double width) const override;

 private:
  std::optional<std::string> target_;
};

class LocationCardButton : public PopoverCardButton {
 public:
  LocationCardButton(const kit::Location& location, const LocationCard& card,
                     std::optional<kit::Latency> latency, QWidget* parent);
  const LocationCard& card() const { return card_; }

 protected:
  void paintContent(QPainter& p, const QRectF& r) const override;
  double contentHeight(double width) const override;
  bool shimmering() const override;

 private:
  kit::Location location_;
  LocationCard card_;
  std::optional<kit::Latency> latency_;
};

}  // namespace tivane::ui
