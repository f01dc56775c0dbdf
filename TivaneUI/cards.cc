/*
 * Measures and paints the cards, badges, headings, empty states and icons of the pages, along with
 * labels and symbols that follow the colour scheme. Sizes and painting are worked out separately
 * from the same fonts and gaps, so a change to one of a height and paint pair has to be made in
 * the other. Scheme colours are resolved during painting and not stored. Wrapped text is measured
 * by wrappedHeight and drawn by drawWrapped, while elideToLines shortens text that must keep to a
 * number of lines.
 */
#include "TivaneUI/cards.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "TivaneUI/header_sky.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {

double wrappedHeight(const QFont& f, const std::string& text, double width, Qt::Alignment align) {
  // The box is practically endless in height, so only the width decides the wrapping. A width of
  // zero or less is measured as 1.
  const QRectF b = QFontMetricsF(f).boundingRect(QRectF(0, 0, std::max(width, 1.0), 1e6),
                                                 static_cast<int>(align | Qt::TextWordWrap),
                                                 QString::fromStdString(text));
  return std::ceil(b.height());
}

void drawWrapped(QPainter& p, const QFont& f, const QColor& c, const QRectF& r,
                 const std::string& text, Qt::Alignment align) {
  p.save();
  p.setFont(f);
  p.setPen(c);
  p.drawText(r, static_cast<int>(align | Qt::TextWordWrap | Qt::AlignTop),
             QString::fromStdString(text));
  p.restore();
}

void Card::paintBackground(QPainter& p, const QRectF& r) const {
  const Scheme sc = Appearance::scheme();
  const QPainterPath shape = continuousRect(r, radius);
  drawShadow(p, shape, Shadow{Palette::cardShadow().q(sc), 1, 0, 1});
  p.fillPath(shape, Palette::card().q(sc));
  strokeInside(p, r, radius, Palette::border().q(sc), 1);
}

void HeaderCard::paintBackground(QPainter& p, const QRectF& r) const {
  // The shadow belongs to the whole card, drawn first so that the card covers it.
  paintShadow(p, r);
  paintFace(p, r);
}

void HeaderCard::paintShadow(QPainter& p, const QRectF& r) const {
  drawShadow(p, continuousRect(r, Card::radius),
             Shadow{Palette::headerShadow().q(Appearance::scheme()), 12, 0, 6});
}

void HeaderCard::paintFace(QPainter& p, const QRectF& r) const {
  const Scheme sc = Appearance::scheme();
  const QPainterPath shape = continuousRect(r, Card::radius);
  p.save();
  // Intersecting keeps a clip the caller has set. The clip confines the sky to the rounded shape
  // and is lifted before the border is stroked.
  p.setClipPath(shape, Qt::IntersectClip);
  HeaderSky{rise, true}.paint(p, r, sc);
  p.restore();
  strokeInside(p, r, Card::radius, Palette::border().q(sc), 1);
}

Badge::Colors Badge::colors(Tone t) {
  switch (t) {
    case Tone::neutral:
      return {Palette::text2(), Palette::track()};
    case Tone::brand:
      return {Palette::brandText(), Palette::brandTint()};
    case Tone::success:
      return {Palette::success(), Palette::successTint()};
    case Tone::warning:
      return {Palette::warning(), Palette::warningTint()};
    case Tone::danger:
      return {Palette::danger(), Palette::dangerTint()};
  }
  // Reached only by a value outside the enumerators, which is shown as neutral.
  return {Palette::text2(), Palette::track()};
}

QFont Badge::font() const {
  // Qualified because the member font() hides the free function of that name.
  return ui::font(small ? TextStyle::caption2 : TextStyle::caption, Weight::semibold);
}

QSizeF Badge::size() const {
  const QFont f = font();
  const QSizeF pad = padding();
  return {std::ceil(textWidth(f, text)) + 2 * pad.width(),
          std::ceil(lineHeight(f)) + 2 * pad.height()};
}

void Badge::paint(QPainter& p, QPointF at) const {
  const Scheme sc = Appearance::scheme();
  const QRectF r(at, size());
  const Colors c = colors(tone);
  p.fillPath(capsule(r), c.fill.q(sc));
  p.save();
  p.setFont(font());
  p.setPen(c.text.q(sc));
  p.drawText(r, Qt::AlignCenter, QString::fromStdString(text));
  p.restore();
}

double SectionHeader::height(double width) const {
  double h = std::ceil(lineHeight(font(TextStyle::headline)));
  // A subtitle takes at least one line, even when it is empty. With a 20 high title and a subtitle
  // wrapped to 36, the height is 20 + 3 + 36 = 59.
  if (subtitle)
    h += 3 + std::max(wrappedHeight(font(TextStyle::subheadline), *subtitle, width),
                      std::ceil(lineHeight(font(TextStyle::subheadline))));
  return h;
}

void SectionHeader::paint(QPainter& p, const QRectF& r) const {
  const Scheme sc = Appearance::scheme();
  const QFont hf = font(TextStyle::headline);
  // The same rounded title height as in height(), so the subtitle begins where the measurement
  // assumed.
  const double h1 = std::ceil(lineHeight(hf));
  drawWrapped(p, hf, Palette::text().q(sc), QRectF(r.left(), r.top(), r.width(), h1), title);
  if (subtitle)
    drawWrapped(p, font(TextStyle::subheadline), Palette::text2().q(sc),
                QRectF(r.left(), r.top() + h1 + 3, r.width(), r.height() - h1 - 3), *subtitle);
}

double EmptyState::height(double width) const {
  // Follows paint() from top to bottom: margin, symbol, gap, title, gap, text, margin. A title of
  // 20 and a text of 36 give 24 + 28 + 8 + 20 + 8 + 36 + 24 = 148.
  return 24 + 28 + 8 + std::ceil(lineHeight(font(TextStyle::headline))) + 8 +
         wrappedHeight(font(TextStyle::subheadline), text, width, Qt::AlignHCenter) + 24;
}

void EmptyState::paint(QPainter& p, const QRectF& r) const {
  const Scheme sc = Appearance::scheme();
  double y = r.top() + 24;
  Symbols::draw(p, symbol, QRectF(r.center().x() - 14, y, 28, 28), Palette::text3().q(sc));
  y += 28 + 8;
  const QFont hf = font(TextStyle::headline);
  const double h1 = std::ceil(lineHeight(hf));
  drawWrapped(p, hf, Palette::text().q(sc), QRectF(r.left(), y, r.width(), h1), title,
              Qt::AlignHCenter);
  y += h1 + 8;
  drawWrapped(p, font(TextStyle::subheadline), Palette::text2().q(sc),
              QRectF(r.left(), y, r.width(), r.bottom() - y), text, Qt::AlignHCenter);
}

void RowIcon::paint(QPainter& p, QPointF at) const {
  const Scheme sc = Appearance::scheme();
  const QRectF r(at, QSizeF(side, side));
  p.fillPath(continuousRect(r, 9), Palette::brandTint().q(sc));
  Symbols::draw(p, symbol, QRectF(r.center().x() - 9, r.center().y() - 9, 18, 18),
                Palette::brandText().q(sc));
}

namespace {

constexpr int kWrap = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

bool fitsLines(const QFontMetricsF& m, const QString& t, double width, int lines) {
  const double h = m.boundingRect(QRectF(0, 0, std::max(width, 1.0), 1e6), kWrap, t).height();
  // The half unit absorbs rounding in the measured height. At a line spacing of 18, two lines may
  // reach 36.5, which a third line clearly exceeds.
  return h <= lines * m.lineSpacing() + 0.5;
}

// Moves a cut off the second half of a surrogate pair.
int keepPairs(const QString& t, int at) {
  return at > 0 && at < t.size() && t[at].isLowSurrogate() ? at - 1 : at;
}

}  // namespace

// Returns the text unchanged if it fits, if eliding is off or if the line count is below 1.
// Otherwise it searches for the longest cut that fits together with the ellipsis.
QString elideToLines(const QFont& f, const QString& text, double width, int lines,
                     Qt::TextElideMode mode) {
  const QFontMetricsF m(f);
  if (lines < 1 || mode == Qt::ElideNone || fitsLines(m, text, width, lines)) return text;
  const QString dots = QString::fromUtf8("…");
  // The longest cut that still fits: `keep` characters kept in all.
  const auto cut = [&](int keep) {
    if (mode == Qt::ElideLeft) return dots + text.right(keep);
    if (mode == Qt::ElideRight) return text.left(keepPairs(text, keep)) + dots;
    // The middle mode gives the odd character to the head: keeping 5 leaves 3 in front and 2
    // behind. If the head would split a surrogate pair it gives up one unit and the tail gains it;
    // a tail that would start inside a pair grows by one to hold it whole.
    const int head = keepPairs(text, (keep + 1) / 2);
    const int tail = text.size() - keepPairs(text, text.size() - (keep - head));
    return text.left(head) + dots + text.right(tail);
  };
  // A binary search over the number of characters kept, which relies on longer cuts needing no
  // less room. If no cut passes, lo stays 0 and the result is the ellipsis alone.
  int lo = 0, hi = static_cast<int>(text.size());
  while (lo < hi) {
    // Rounding up guarantees progress: with lo 3 and hi 4 the middle is 4, whereas rounding down
    // would test 3 forever.
    const int mid = (lo + hi + 1) / 2;
    if (fitsLines(m, cut(mid), width, lines))
      lo = mid;
    else
      hi = mid - 1;
  }
  return cut(lo);
}

void ToneLabel::limitLines(int lines, Qt::TextElideMode mode) {
  lines_ = lines;
  mode_ = mode;
  update();
}

QString ToneLabel::shownText() const {
  if (lines_ < 1) return text();
  // Elided afresh for the current width, so a resized label shows as much as now fits, while
  // text() keeps the full string.
  return elideToLines(font(), text(), contentsRect().width(), lines_, mode_);
}

void ToneLabel::paintEvent(QPaintEvent* e) {
  const QColor c = tone_->q();
  if (lines_ < 1) {
    // Setting a palette triggers another repaint, so it is done only when the colour differs;
    // otherwise painting would keep requesting itself.
    if (palette().color(QPalette::WindowText) != c) {
      QPalette pal = palette();
      pal.setColor(QPalette::WindowText, c);
      setPalette(pal);
    }
    QLabel::paintEvent(e);
    return;
  }
  // With a line limit QLabel's own painting is bypassed, and the text is drawn at the top left
  // whatever the label's alignment.
  QPainter p(this);
  p.setFont(font());
  p.setPen(c);
  p.drawText(QRectF(contentsRect()), kWrap, shownText());
}

// Keeps the address of the tone and not a copy, so the colour passed in must outlive the widget.
ToneSymbol::ToneSymbol(const Color& tone, std::string name, int side, QWidget* parent)
    : QWidget(parent), tone_(&tone), name_(std::move(name)) {
  setFixedSize(side, side);
}

void ToneSymbol::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  Symbols::draw(p, name_, QRectF(rect()), tone_->q());
}

// The returned pointers do not own anything: the symbol and text belong to the row, and the row to
// parent. With a null parent the caller has to delete the row.
ProblemLine makeProblemLine(QWidget* parent, bool reservesTwoLines) {
  ProblemLine l;
  // In the scheme's danger colour, which keeps its contrast on either ground.
  l.row = new QWidget(parent);
  auto* line = new QHBoxLayout(l.row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(6);
  l.text = new ToneLabel(Palette::danger(), QString(), l.row);
  l.text->setFont(ui::font(TextStyle::callout));
  l.text->setTextFormat(Qt::PlainText);
  l.text->setWordWrap(true);
  l.text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  const QFontMetrics metrics(l.text->font());
  const int side = metrics.capHeight() + 4;
  l.symbol = new ToneSymbol(Palette::danger(), "exclamationmark.triangle.fill", side, l.row);
  l.symbol->setObjectName("problemSymbol");
  auto* column = new QVBoxLayout;
  // Standing on the first baseline, two pixels above and below the capitals.
  column->setContentsMargins(0, std::max(0, metrics.ascent() - side + 2), 0, 0);
  column->addWidget(l.symbol);
  column->addStretch(1);
  line->addLayout(column);
  line->addWidget(l.text, 1);
  // The text height is fixed at two lines and the hidden symbol keeps its space, so the layout
  // does not shift when a message appears. The symbol starts hidden here and has to be shown along
  // with the message.
  if (reservesTwoLines) {
    l.text->limitLines(2, Qt::ElideRight);
    l.text->setFixedHeight(static_cast<int>(2 * QFontMetricsF(l.text->font()).lineSpacing()));
    QSizePolicy keep = l.symbol->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    l.symbol->setSizePolicy(keep);
    l.symbol->hide();
  }
  return l;
}

}  // namespace tivane::ui
