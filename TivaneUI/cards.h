#pragma once

// Shared building blocks: the content card, the card with a sky header, the
// capsule badge, the section header, the empty state and the row icon. They
// show their texts verbatim (callers translate) and take every colour from
// the palette.

#include <optional>
#include <string>

#include <QLabel>
#include <QPainter>
#include <QRectF>
#include <QWidget>

#include "TivaneUI/kit/color.h"

namespace tivane::ui {

struct Card {
  static constexpr double radius = 14;
  double padding = 18;
  // The content's rectangle inside the card's padding.
  QRectF contentRect(const QRectF& r) const {
    return r.adjusted(padding, padding, -padding, -padding);
  }
  void paintBackground(QPainter& p, const QRectF& r) const;
};

struct HeaderCard {
  double padding = 18;
  double rise = 0;
  QRectF contentRect(const QRectF& r) const {
    return r.adjusted(padding, padding, -padding, -padding - rise);
  }
  // The shadow, then the card over it.
  void paintBackground(QPainter& p, const QRectF& r) const;
  // The shadow falls outside the card, so a card that is a widget of its own
  // has its container paint the shadow and paints only its face.
  void paintShadow(QPainter& p, const QRectF& r) const;
  void paintFace(QPainter& p, const QRectF& r) const;
};

struct Badge {
  enum class Tone { neutral, brand, success, warning, danger };
  std::string text;
  Tone tone = Tone::neutral;
  bool small = false;

  struct Colors {
    const Color& text;
    const Color& fill;
  };
  static Colors colors(Tone t);
  QFont font() const;
  QSizeF padding() const { return small ? QSizeF(6, 2) : QSizeF(8, 3); }
  QSizeF size() const;
  void paint(QPainter& p, QPointF topLeft) const;
};

struct SectionHeader {
  std::string title;
  std::optional<std::string> subtitle;
  // Rows shown: one without a subtitle, two with one (an empty one too).
  int rows() const { return subtitle ? 2 : 1; }
  double height(double width) const;
  void paint(QPainter& p, const QRectF& r) const;
};

struct EmptyState {
  std::string symbol, title, text;
  double height(double width) const;
  void paint(QPainter& p, const QRectF& r) const;
};

struct RowIcon {
  std::string symbol;
  static constexpr double side = 38;
  void paint(QPainter& p, QPointF topLeft) const;
};

// Height of wrapped text in a width.
double wrappedHeight(const QFont& f, const std::string& text, double width,
                     Qt::Alignment align = Qt::AlignLeft);
void drawWrapped(QPainter& p, const QFont& f, const QColor& c, const QRectF& r,
                 const std::string& text, Qt::Alignment align = Qt::AlignLeft);

// A label in one of the palette's colours, resolved for the scheme in force
// each time it paints, so that an appearance change recolours it.
class ToneLabel : public QLabel {
 public:
  ToneLabel(const Color& tone, const QString& text, QWidget* parent = nullptr)
      : QLabel(text, parent), tone_(&tone) {}
  void setTone(const Color& tone) {
    tone_ = &tone;
    update();
  }
  // Wraps into at most `lines` lines, the text cut by `mode` (an ellipsis at
  // the end or in the middle) when it needs more; text() stays whole.
  void limitLines(int lines, Qt::TextElideMode mode);
  // What is drawn in the label's present width.
  QString shownText() const;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  const Color* tone_;
  int lines_ = 0;  // 0: as many as the text takes
  Qt::TextElideMode mode_ = Qt::ElideRight;
};

// `text` wrapped in `width`, cut by `mode` so that it takes at most `lines` lines.
QString elideToLines(const QFont& f, const QString& text, double width, int lines,
                     Qt::TextElideMode mode);

// A named symbol (Symbols::draw) in a palette colour of the current scheme,
// on a square of `side` pixels.
class ToneSymbol : public QWidget {
 public:
  ToneSymbol(const Color& tone, std::string name, int side, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const Color* tone_;
  std::string name_;
};

// An editor's problem line: the symbol "exclamationmark.triangle.fill" on the
// first line of a wrapping text, both in the callout font's size and in
// Palette::danger. The caller adds `row` to its layout. With
// `reservesTwoLines` the text takes two lines at most, cut at the end past
// them, always keeps the height of two lines, and the hidden
// symbol its place, so that showing a problem moves nothing; the caller shows
// the symbol only with a problem. Otherwise the caller shows or hides `row`.
struct ProblemLine {
  QWidget* row;
  ToneLabel* text;
  ToneSymbol* symbol;
};
ProblemLine makeProblemLine(QWidget* parent, bool reservesTwoLines);

}  // namespace tivane::ui
