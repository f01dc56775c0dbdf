/*
 * Paints a round monogram for a name. The name is split at spaces, the first graphemes of up to
 * two words are joined and upper-cased, and the result is drawn in white, centred on a gradient
 * disk. Both avatars take that route through drawInitials and differ in font size, weight and what
 * surrounds the disk. The glowing one fills a square 8 wider than the size it is given, so its
 * caller has to lay it out by outerSize.
 */
#include "TivaneUI/avatar.h"

#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <QConicalGradient>
#include <QLinearGradient>

#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {
namespace {

std::string firstGrapheme(std::string_view word) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
  std::string out;
  if (U_FAILURE(st) || !it) {
    u.tempSubString(0, 1).toUTF8String(out);
    return out;
  }
  it->setText(u);
  // The first boundary after offset 0 ends the grapheme, so a letter followed by combining marks
  // is taken whole.
  const int32_t end = it->following(0);
  u.tempSubString(0, end == icu::BreakIterator::DONE ? u.length() : end).toUTF8String(out);
  return out;
}

void drawInitials(QPainter& p, const QRectF& r, std::string_view name, double fontSize, Weight w) {
  p.save();
  p.setFont(systemFont(fontSize, w));
  p.setPen(Qt::white);
  p.drawText(r, Qt::AlignCenter, QString::fromStdString(Avatar::shown(name)));
  p.restore();
}

}  // namespace

std::string Avatar::initials(std::string_view name) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < name.size() && words.size() < 2) {
    while (i < name.size() && name[i] == ' ') ++i;
    const size_t start = i;
    while (i < name.size() && name[i] != ' ') ++i;
    // Trailing spaces leave i equal to start, so no empty word is added.
    if (i > start) words.push_back(name.substr(start, i - start));
  }
  std::string joined;
  for (auto w : words) joined += firstGrapheme(w);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(joined);
  // Full case mapping may lengthen the text: "ß" becomes "SS".
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string Avatar::shown(std::string_view name) {
  std::string s = initials(name);
  return s.empty() ? "?" : s;
}

void Avatar::paint(QPainter& p, QPointF at, std::string_view name, double size) {
  const QRectF r(at, QSizeF(size, size));
  // The platform's gradient of a colour: a touch lighter at the top.
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  const QColor blue = Palette::tivaneBlue().q(Scheme::light);
  g.setColorAt(0, blue.lighter(115));
  g.setColorAt(1, blue);
  p.fillPath(circle(r.center(), size / 2), g);
  drawInitials(p, r, name, fontSize(size), Weight::semibold);
}

void GlowAvatar::paint(QPainter& p, QPointF at, std::string_view name, double size) {
  const QRectF outer(at, QSizeF(outerSize(size), outerSize(size)));
  // The inset undoes outerSize: for size 40 the outer square is 48 and the disk is 40 again.
  const QRectF disk = outer.adjusted(4, 4, -4, -4);
  const QColor start = Palette::gradientStart().q(Scheme::light);
  QColor glow = start;
  glow.setAlphaF(0.55f);
  drawBlurred(p, circle(outer.center(), outer.width() / 2), glow, 10);
  QLinearGradient g(disk.topLeft(), disk.bottomLeft());
  g.setColorAt(0, Rgba::hex(0x5476FF).qcolor());
  g.setColorAt(1, Rgba::hex(0x3A5BF5).qcolor());
  p.fillPath(circle(disk.center(), size / 2), g);
  QConicalGradient ring(outer.center(), 0);
  ring.setColorAt(0, start);
  ring.setColorAt(0.5, Palette::gradientEnd().q(Scheme::light));
  // Ending on the starting colour closes the ring without a seam.
  ring.setColorAt(1, start);
  p.save();
  p.setPen(QPen(QBrush(ring), 2));
  p.setBrush(Qt::NoBrush);
  // The pen is 2 wide and centred on the path. For size 40 the path radius is 23, so the ring
  // covers 22 to 24 and leaves a gap of 2 around the disk.
  p.drawEllipse(outer.center(), outer.width() / 2 - 1, outer.height() / 2 - 1);
  p.restore();
  drawInitials(p, disk, name, fontSize(size), Weight::bold);
}

}  // namespace tivane::ui
