/*
 * Draws one mark in several forms: painted strokes for the logo and the menu-bar images, stroked
 * SVG for other renderers, and a filled SVG outline for panels that recolour icons. The painted
 * forms and the outline take their geometry from strokes(), in 64-unit design space, and scale it
 * themselves; the small images also shift it by the box origin. svg() carries its own copy of the
 * coordinates, so a change in strokes() has to be made there too. The image with speeds is built
 * around the plain connected image.
 */
#include "TivaneUI/mark.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <QPainter>
#include <QPainterPathStroker>

#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/model/speed.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {
namespace {

// An arc around `c` from angle a0 to a1 (radians, growing towards +y).
void arc(QPainterPath& p, QPointF c, double r, double a0, double a1) {
  // Qt counts degrees the other way round on a y-down canvas.
  p.arcTo(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), -a0 * 180 / M_PI, -(a1 - a0) * 180 / M_PI);
}

// Path and pen width are multiplied by the same scale, so the proportions hold: at 0.5 a 6-unit
// stroke becomes 3 wide. A caller that has already scaled the painter passes 1, or the mark would
// be scaled twice.
void strokeAll(QPainter& p, const QColor& color, double scale) {
  for (const auto& s : TivaneMark::strokes()) {
    QPen pen(color, s.width * scale);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setMiterLimit(10);
    p.strokePath(QTransform::fromScale(scale, scale).map(s.path), pen);
  }
}

QFont speedFont() { return systemFont(9, Weight::medium, true); }

}  // namespace

std::vector<TivaneMark::Stroke> TivaneMark::strokes() {
  std::vector<Stroke> out;
  QPainterPath a;
  a.moveTo(18, 49);
  a.lineTo(18, 16);
  a.lineTo(26, 16);
  // A half circle from (26, 16) down to (26, 32). arcTo joins the current point to the arc's start
  // with a line, so the segment before it has to end exactly there.
  arc(a, {26, 24}, 8, -M_PI / 2, M_PI / 2);
  a.lineTo(18, 32);
  out.push_back({a, 6});
  QPainterPath b;
  b.moveTo(26, 32);
  // The start angle is about -64.8 degrees: 18 + 18.79 × 0.426 gives x = 26 and 49 - 18.79 × 0.905
  // gives y = 32, the point just moved to. Angle 0 ends the arc at (36.79, 49).
  arc(b, {18, 49}, 18.79, -1.1309537439791604, 0);
  out.push_back({b, 6});
  QPainterPath c;
  c.moveTo(40.46, 31.45);
  arc(c, {18, 49}, 28.5, -0.663289388033619, 0);
  out.push_back({c, 5.2});
  return out;
}

std::string TivaneMark::svg(double side, bool logo) {
  std::ostringstream o;
  o << R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" << side << R"(" height=")" << side
    << R"(" viewBox="0 0 64 64">)";
  if (logo) o << R"(<rect width="64" height="64" rx="16" fill="#3A5BF5"/>)";
  const char* color = logo ? "#FFFFFF" : "#000000";
  // An SVG path is filled black by default, so the group turns filling off for these open strokes.
  o << "<g fill=\"none\" stroke=\"" << color
    << R"(" stroke-linecap="round" stroke-linejoin="round">)"
    << R"(<path stroke-width="6" d="M18 49 L18 16 L26 16 A8 8 0 0 1 26 32 L18 32"/>)"
    << R"(<path stroke-width="6" d="M26 32 A18.79 18.79 0 0 1 36.79 49"/>)"
    << R"(<path stroke-width="5.2" d="M40.46 31.45 A28.5 28.5 0 0 1 46.5 49"/>)"
    << "</g></svg>";
  return o.str();
}

std::string TivaneMark::symbolicSvg() {
  // Placed as the menu-bar image places the mark, centred across 16 points.
  const double s = 16 / boxHeight;
  // The last call applies to a point first: the box origin goes to zero, then the scale of 16 /
  // 39.8 ≈ 0.402, then the centring. The box becomes 14.07 wide, which leaves about 0.96 on either
  // side.
  QTransform t;
  t.translate((16 - boxWidth * s) / 2, 0);
  t.scale(s, s);
  t.translate(-boxX, -boxY);
  QPainterPath outline;
  for (const auto& st : strokes()) {
    QPainterPathStroker stroker;
    stroker.setWidth(st.width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    // The strokes overlap, for instance at (26, 32) where the first two meet. Under the even-odd
    // fill used below, unmerged outlines would show holes there.
    outline = outline.united(stroker.createStroke(st.path));
  }
  outline = t.map(outline.simplified());
  std::ostringstream o;
  o.setf(std::ios::fixed);
  o.precision(3);
  for (int i = 0; i < outline.elementCount(); ++i) {
    const QPainterPath::Element e = outline.elementAt(i);
    if (e.isMoveTo()) {
      o << (i ? "Z M" : "M") << e.x << ' ' << e.y;
    } else if (e.isLineTo()) {
      o << " L" << e.x << ' ' << e.y;
    } else if (e.isCurveTo()) {
      // A cubic curve takes three path elements: this one holds the first control point, the next
      // two the second control point and the end. Hence the extra step of 2.
      const QPainterPath::Element c2 = outline.elementAt(i + 1), to = outline.elementAt(i + 2);
      o << " C" << e.x << ' ' << e.y << ' ' << c2.x << ' ' << c2.y << ' ' << to.x << ' ' << to.y;
      i += 2;
    }
  }
  // The loop closes a subpath only when the next one starts, so the last is closed here.
  o << 'Z';
  // #bebebe is the grey that symbolic icons are drawn in before recolouring;
  // the group keeps the disconnected image's 45 % as one layer.
  return R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">)"
         R"(<style type="text/css">.ColorScheme-Text{color:#bebebe}</style>)"
         R"(<g opacity="0.45"><path class="ColorScheme-Text" fill="currentColor" fill-rule="evenodd" d=")" +
         o.str() + R"("/></g></svg>)";
}

TivaneMark::MenuBarImage TivaneMark::menuBarImage(bool connected, double scale) {
  const double s = 16 / boxHeight;
  MenuBarImage m;
  // 35 × 0.402 is 14.07, so the image is 15 points wide; at scale 2 it has 30 × 32 pixels.
  m.width = std::ceil(boxWidth * s);
  m.height = 16;
  m.image = QImage(static_cast<int>(m.width * scale), static_cast<int>(m.height * scale),
                   QImage::Format_ARGB32_Premultiplied);
  m.image.fill(Qt::transparent);
  QPainter p(&m.image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(scale, scale);
  // One group at the alpha: where strokes overlap they are not darker.
  paintLayer(p, QRectF(0, 0, m.width, m.height), connected ? 1.0 : 0.45, [&](QPainter& q) {
    q.scale(s, s);
    q.translate(-boxX, -boxY);
    strokeAll(q, Qt::black, 1);
  });
  return m;
}

TivaneMark::MenuBarImage TivaneMark::menuBarImage(int64_t up, int64_t down,
                                                  const std::string& locale, double scale) {
  const MenuBarImage mark = menuBarImage(true, scale);
  const QFont f = speedFont();
  double reserved = 0;
  // The reserve comes from fixed sample rates, not from the current ones, so the width stays the
  // same while the speeds change. It still depends on the locale.
  for (int64_t sample : {int64_t{999900}, int64_t{999900000}, int64_t{9990000000}})
    reserved = std::max(reserved, textWidth(f, Speed::rate(sample, locale) + " \u2191"));
  MenuBarImage m;
  m.width = std::ceil(reserved) + mark.width + 5;
  m.height = 22;
  m.image = QImage(static_cast<int>(std::ceil(m.width * scale)), static_cast<int>(m.height * scale),
                   QImage::Format_ARGB32_Premultiplied);
  m.image.fill(Qt::transparent);
  QPainter p(&m.image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.scale(scale, scale);
  // The 16-point mark sits 3 points from the top and bottom of the 22-point image.
  p.drawImage(QRectF(0, (22 - mark.height) * 0.5, mark.width, mark.height), mark.image);
  p.setFont(f);
  p.setPen(Qt::black);
  const std::string lines[2] = {Speed::rate(up, locale) + " \u2191",
                                Speed::rate(down, locale) + " \u2193"};
  for (int i = 0; i < 2; ++i) {
    const double w = textWidth(f, lines[i]);
    // Right-aligned; a text wider than the reserve runs left over the mark, the image never grows.
    p.drawText(QRectF(m.width - w, 11.0 * i, w + 1, 11), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromStdString(lines[i]));
  }
  return m;
}

void paintLogoMark(QPainter& p, QPointF at, double size) {
  const double s = size / 64;
  p.save();
  p.translate(at);
  p.fillPath(continuousRect(QRectF(0, 0, 64 * s, 64 * s), 16 * s),
             Palette::tivaneBlue().q(Scheme::light));
  strokeAll(p, Qt::white, s);
  p.restore();
}

}  // namespace tivane::ui
