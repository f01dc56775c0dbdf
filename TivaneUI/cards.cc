#include "TivaneUI/cards.h"

#include <cmath>

#include <QFontMetricsF>

#include "TivaneUI/header_sky.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {

double wrappedHeight(const QFont& f, const std::string& text, double width, Qt::Alignment align) {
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
  const Scheme sc = Appearance::scheme();
  const QPainterPath shape = continuousRect(r, Card::radius);
  // The shadow belongs to the whole card, drawn first so that the card covers it.
  drawShadow(p, shape, Shadow{Palette::headerShadow().q(sc), 12, 0, 6});
  p.save();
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
  return {Palette::text2(), Palette::track()};
}

QFont Badge::font() const {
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
  if (subtitle)
    h += 3 + std::max(wrappedHeight(font(TextStyle::subheadline), *subtitle, width),
                      std::ceil(lineHeight(font(TextStyle::subheadline))));
  return h;
}

void SectionHeader::paint(QPainter& p, const QRectF& r) const {
  const Scheme sc = Appearance::scheme();
  const QFont hf = font(TextStyle::headline);
  const double h1 = std::ceil(lineHeight(hf));
  drawWrapped(p, hf, Palette::text().q(sc), QRectF(r.left(), r.top(), r.width(), h1), title);
  if (subtitle)
    drawWrapped(p, font(TextStyle::subheadline), Palette::text2().q(sc),
                QRectF(r.left(), r.top() + h1 + 3, r.width(), r.height() - h1 - 3), *subtitle);
}

double EmptyState::height(double width) const {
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

void ToneLabel::paintEvent(QPaintEvent* e) {
  const QColor c = tone_->q();
  if (palette().color(QPalette::WindowText) != c) {
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, c);
    setPalette(pal);
  }
  QLabel::paintEvent(e);
}

}  // namespace tivane::ui
