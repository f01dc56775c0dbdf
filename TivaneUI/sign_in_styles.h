#pragma once

// The sign-in screen's looks over its dark background: the primary pill,
// the secondary ghost capsule, the text link and the dark field frame, and
// the widgets that draw them. Pressed, disabled and focused looks switch at
// once; none animates.

#include <string>

#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRectF>

class QPainter;

namespace tivane::ui {

struct PillButtonStyle {
  double height = 44;
  double fontSize = 15;
  static double opacity(bool enabled) { return enabled ? 1 : 0.45; }
  static double shadowOpacity(bool enabled) { return enabled ? 0.38 : 0; }
  static constexpr double pressedBrightness = -0.07;
  // The brand shadow under the capsule; whoever paints beneath the button
  // draws it, so that it is not cut at the button's edge.
  static void paintShadow(QPainter& p, const QRectF& r, bool enabled);
  // The button itself, without its shadow.
  void paint(QPainter& p, const QRectF& r, const std::string& text, bool pressed,
             bool enabled) const;
};

struct GhostButtonStyle {
  bool compact = false;
  double height = 44;    // not compact only
  double fontSize = 15;  // not compact only
  static double fillOpacity(bool pressed, bool enabled) {
    return pressed ? 0.16 : enabled ? 0.09 : 0.05;
  }
  static double textOpacity(bool enabled) { return enabled ? 1 : 0.45; }
  double labelSize() const { return compact ? 12.5 : fontSize; }
  double sidePadding() const { return compact ? 12 : 16; }
  // Compact hugs its label, at least 30 tall; else the width offered.
  QSizeF size(const std::string& text, double width) const;
  void paint(QPainter& p, const QRectF& r, const std::string& text, bool pressed,
             bool enabled) const;
};

struct TextLinkStyle {
  QColor color = Qt::white;
  static double textOpacity(bool pressed) { return pressed ? 0.6 : 1; }
  void paint(QPainter& p, const QRectF& r, const std::string& text, bool pressed) const;
};

struct DarkField {
  double height = 44;
  static double borderWidth(bool focused) { return focused ? 1.5 : 1; }
  static QColor border(bool focused);
  static QColor fill();  // white at 7 %
  void paint(QPainter& p, const QRectF& r, bool focused) const;
};

// What a text field holds, for password managers and input methods. Qt
// offers no content type of its own: the kind goes into the input-method
// hints (which reach IBus, Fcitx and the Wayland text-input protocol as the
// field's purpose) and into the "textContentType" property.
enum class TextContentType { username, password, newPassword, oneTimeCode };

struct ContentType {
  static Qt::InputMethodHints hints(TextContentType type);
  static const char* name(TextContentType type);
  // Marks the field; call after its echo mode is set, which resets hints.
  static void apply(QLineEdit& field, TextContentType type);
};

// The new-password content type. No platform here tells a new password
// from a current one, so both carry the same password hints; only the
// property differs.
struct NewPasswordContentType {
  static void apply(QLineEdit& field) { ContentType::apply(field, TextContentType::newPassword); }
};

// A 1 × 1 user-name field, drawn at 1 % opacity behind a visible element,
// that always holds `email`: a password manager pairs it with the password
// typed next. Clicks pass through, it takes no focus, typing into it
// changes nothing, and assistive tools are told it is invisible.
class UsernameForPasswordManagers : public QLineEdit {
 public:
  explicit UsernameForPasswordManagers(const std::string& email, QWidget* parent = nullptr);
  // Lays it behind `element`, at its leading edge, taking no room.
  void placeBehind(QWidget& element);
};

// A message with its symbol at the leading edge, both in `color`, 13 points
// medium. The text wraps onto as many lines as it needs, never elided.
class StatusLine : public QLabel {
 public:
  static constexpr double kIcon = 14, kGap = 6;
  StatusLine(const std::string& text, const std::string& symbol, const QColor& color,
             QWidget* parent = nullptr);
  const std::string& symbol() const { return symbol_; }
  QColor color() const { return color_; }
  // Where the symbol is drawn: centred on the first line.
  QRectF iconRect() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::string symbol_;
  QColor color_;
};

// A push button drawn in one of the looks; clicks count only inside the
// capsule of a pill or ghost.
class SignInButton : public QPushButton {
 public:
  enum class Look { pill, ghost, compactGhost, link };
  SignInButton(Look look, const QString& text, QWidget* parent = nullptr);
  Look look() const { return look_; }
  void setLook(Look l);
  // The link's colour; white until set.
  void setLinkColor(const QColor& c);
  QColor linkColor() const { return linkColor_; }
  // A symbol before the link's text (11 points, 4 apart), both at the
  // leading edge rather than centred.
  void setLeadingSymbol(std::string symbol);
  const std::string& leadingSymbol() const { return leading_; }
  // The pill's and the full ghost's height and label size (44 and 15
  // unless set); the compact ghost and the link keep their own.
  void setMetrics(double height, double fontSize);
  // A turning progress ring before the text while the action runs.
  void setSpinner(bool on);
  bool spinner() const { return spinner_ != nullptr; }
  QSize sizeHint() const override;
  // Pills and full ghosts: their label on one line between the side paddings.
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  Look look_;
  double height_ = 44, fontSize_ = 15;
  QColor linkColor_ = Qt::white;
  std::string leading_;
  class QTimer* spinner_ = nullptr;
};

// An image button: a symbol in one colour, its name for tooltips and
// assistive tools.
class SymbolButton : public QPushButton {
 public:
  SymbolButton(const std::string& symbol, const QColor& color, const QString& name,
               QWidget* parent = nullptr);
  const std::string& symbol() const { return symbol_; }
  QSize sizeHint() const override { return {18, 18}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::string symbol_;
  QColor color_;
};

// A line edit in the dark frame: 16 points inside on both sides, the
// border following the keyboard focus.
class DarkLineEdit : public QLineEdit {
 public:
  explicit DarkLineEdit(double height, QWidget* parent = nullptr);
  // A small control at the trailing edge, 8 points after the text.
  void setTrailing(QWidget* w);

 protected:
  void paintEvent(QPaintEvent*) override;
  void focusInEvent(QFocusEvent*) override;
  void focusOutEvent(QFocusEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void placeTrailing();
  DarkField field_;
  QWidget* trailing_ = nullptr;
};

}  // namespace tivane::ui
