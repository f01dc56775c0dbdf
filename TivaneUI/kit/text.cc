/*
 * Supplies the fonts, text measures and symbol drawings that views paint with. A text style passes
 * through FontTable to a pixel size and weight, and systemFont() makes the QFont from them. A
 * symbol name is looked up in a fixed table of SVG fragments; Symbols::draw() wraps the fragment
 * in a document, puts in the colour and renders it, and Symbols::icon() uses the same path for a
 * pixmap. The table and the emoji family are worked out on first use and kept, and fonts and
 * pixmaps need a running QGuiApplication.
 */
#include "TivaneUI/kit/text.h"

#include <cmath>
#include <map>

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace tivane::ui {
namespace {

// 24 × 24 drawings, filled or stroked with the placeholder colour.
const std::map<std::string, std::string, std::less<>>& registry() {
  // Each fragment is drawn for a 24 by 24 box and has no svg element of its own. A colour to be
  // replaced must be written exactly as "C" with its quotes, since draw() searches for those three
  // characters; a C inside path data is not touched. Marks on filled shapes use a literal #FFFFFF,
  // so they stay white whatever colour is asked for. The transparent comparator std::less<> lets
  // find() and count() take a string_view without building a string.
  static const std::map<std::string, std::string, std::less<>> m = {
      {"lock.fill", R"(<rect x="5" y="10.5" width="14" height="10.5" rx="2.5" fill="C"/>
        <path d="M8 10.5V7.5a4 4 0 0 1 8 0v3" stroke="C" stroke-width="2.4" fill="none"/>)"},
      {"lock.open.fill", R"(<rect x="5" y="10.5" width="14" height="10.5" rx="2.5" fill="C"/>
        <path d="M8 10.5V7.5a4 4 0 0 1 7.6-1.8" stroke="C" stroke-width="2.4" fill="none" stroke-linecap="round"/>)"},
      {"arrow.triangle.2.circlepath",
       R"(<path d="M5 12a7 7 0 0 1 12-4.9M19 12a7 7 0 0 1-12 4.9" stroke="C"
        stroke-width="2.2" fill="none" stroke-linecap="round"/><path d="M18.5 3.5v5h-5z M5.5 20.5v-5h5z" fill="C"/>)"},
      {"power", R"(<path d="M12 3v8" stroke="C" stroke-width="2.4" stroke-linecap="round"/>
        <path d="M7.1 6.6a7.5 7.5 0 1 0 9.8 0" stroke="C" stroke-width="2.4" fill="none" stroke-linecap="round"/>)"},
      {"globe", R"(<circle cx="12" cy="12" r="9" stroke="C" stroke-width="1.8" fill="none"/>
        <ellipse cx="12" cy="12" rx="4" ry="9" stroke="C" stroke-width="1.6" fill="none"/>
        <path d="M3 12h18M4.5 7.5h15M4.5 16.5h15" stroke="C" stroke-width="1.4"/>)"},
      {"bolt.fill", R"(<path d="M13.5 2 5 13.5h6L10 22l9-12h-6.2z" fill="C"/>)"},
      {"checkmark.circle.fill", R"(<circle cx="12" cy="12" r="10" fill="C"/>
        <path d="M7.5 12.3l3 3 6-6.3" stroke="#FFFFFF" stroke-width="2.2" fill="none" stroke-linecap="round"
        stroke-linejoin="round"/>)"},
      {"rectangle.portrait.and.arrow.right",
       R"(<path d="M13 4H6.5A1.5 1.5 0 0 0 5 5.5v13A1.5 1.5 0 0 0 6.5 20H13" stroke="C" stroke-width="1.8"
        fill="none" stroke-linecap="round"/><path d="M10 12h10M16.5 8.5 20 12l-3.5 3.5" stroke="C"
        stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"/>)"},
      {"checkmark", R"(<path d="M5 12.5l4.5 4.5 9.5-10" stroke="C" stroke-width="2.2" fill="none"
        stroke-linecap="round" stroke-linejoin="round"/>)"},
      {"circle", R"(<circle cx="12" cy="12" r="9.2" stroke="C" stroke-width="1.6" fill="none"/>)"},
      {"arrow.clockwise",
       R"(<path d="M19 12a7 7 0 1 1-2.05-4.95" stroke="C" stroke-width="2.2" fill="none"
        stroke-linecap="round"/><path d="M19.5 3.5v5.5H14z" fill="C"/>)"},
      {"exclamationmark.triangle.fill", R"(<path d="M12 2.5 1.5 21h21z" fill="C"/>
        <path d="M12 9v6" stroke="#FFFFFF" stroke-width="2.2" stroke-linecap="round"/>
        <circle cx="12" cy="18" r="1.3" fill="#FFFFFF"/>)"},
      {"info.circle.fill", R"(<circle cx="12" cy="12" r="10" fill="C"/>
        <path d="M12 11v6" stroke="#FFFFFF" stroke-width="2.2" stroke-linecap="round"/>
        <circle cx="12" cy="7.5" r="1.4" fill="#FFFFFF"/>)"},
      {"wifi.exclamationmark",
       R"(<path d="M2.5 9a14 14 0 0 1 15.5-2.5M5.5 12.5a9.5 9.5 0 0 1 10-2M9 16a4.5 4.5 0 0 1 4-1"
        stroke="C" stroke-width="2" fill="none" stroke-linecap="round"/><path d="M20 10v6" stroke="C" stroke-width="2.2"
        stroke-linecap="round"/><circle cx="20" cy="19.5" r="1.3" fill="C"/>)"},
      // The main window's sections beside "power" and "laptopcomputer.and.iphone".
      {"chart.bar.xaxis",
       R"(<path d="M3 20.5h18" stroke="C" stroke-width="1.8" stroke-linecap="round"/>
        <rect x="5" y="11" width="3.2" height="7" rx="1" fill="C"/><rect x="10.4" y="4.5" width="3.2"
        height="13.5" rx="1" fill="C"/><rect x="15.8" y="8" width="3.2" height="10" rx="1" fill="C"/>)"},
      {"person.crop.circle",
       R"(<circle cx="12" cy="12" r="9.2" stroke="C" stroke-width="1.6" fill="none"/>
        <circle cx="12" cy="9.6" r="3.3" fill="C"/><path d="M6.3 18.4c1.2-2.5 3.3-3.8 5.7-3.8s4.5 1.3
        5.7 3.8" stroke="C" stroke-width="1.8" fill="none" stroke-linecap="round"/>)"},
      // Devices by platform, and the devices page's empty state.
      {"laptopcomputer",
       R"(<rect x="4" y="5" width="16" height="11" rx="1.5" stroke="C" stroke-width="1.8"
        fill="none"/><path d="M2 19h20" stroke="C" stroke-width="2" stroke-linecap="round"/>)"},
      {"desktopcomputer",
       R"(<rect x="3" y="4" width="18" height="12" rx="1.5" stroke="C" stroke-width="1.8"
        fill="none"/><path d="M9 20h6M12 16v4" stroke="C" stroke-width="1.8" stroke-linecap="round"/>)"},
      {"pc",
       R"(<rect x="3" y="4" width="13" height="10" rx="1.2" stroke="C" stroke-width="1.8" fill="none"/>
        <rect x="18" y="4" width="3.5" height="16" rx="1" fill="C"/><path d="M6 19h7" stroke="C" stroke-width="1.8"
        stroke-linecap="round"/>)"},
      {"iphone",
       R"(<rect x="7" y="2.5" width="10" height="19" rx="2.5" stroke="C" stroke-width="1.8" fill="none"/>
        <path d="M10.5 18.5h3" stroke="C" stroke-width="1.6" stroke-linecap="round"/>)"},
      {"smartphone",
       R"(<rect x="6.5" y="2.5" width="11" height="19" rx="2" stroke="C" stroke-width="1.8" fill="none"/>
        <circle cx="12" cy="18.3" r="1" fill="C"/>)"},
      {"questionmark.app",
       R"(<rect x="3.5" y="3.5" width="17" height="17" rx="4.5" stroke="C" stroke-width="1.8"
        fill="none"/><path d="M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .8-1 1.5v.7" stroke="C" stroke-width="1.8"
        fill="none" stroke-linecap="round"/><circle cx="12" cy="16.8" r="1.1" fill="C"/>)"},
      {"laptopcomputer.and.iphone",
       R"(<rect x="2" y="5" width="13" height="9" rx="1.2" stroke="C" stroke-width="1.6"
        fill="none"/><path d="M1 17h14" stroke="C" stroke-width="1.8" stroke-linecap="round"/><rect x="16.5" y="8"
        width="6" height="11" rx="1.5" stroke="C" stroke-width="1.6" fill="none"/>)"},
      // The update banner and the message lines.
      {"arrow.down.circle.fill",
       R"(<circle cx="12" cy="12" r="10" fill="C"/><path d="M12 6.5v9M8 12l4 4 4-4"
        stroke="#FFFFFF" stroke-width="2.2" fill="none" stroke-linecap="round" stroke-linejoin="round"/>)"},
      {"exclamationmark.circle.fill",
       R"(<circle cx="12" cy="12" r="10" fill="C"/><path d="M12 6.5v7"
        stroke="#FFFFFF" stroke-width="2.2" stroke-linecap="round"/><circle cx="12" cy="17" r="1.4" fill="#FFFFFF"/>)"},
      // The account page.
      {"pencil",
       R"(<path d="M4 20l1-4.5L15.5 5a2 2 0 0 1 2.8 0l.7.7a2 2 0 0 1 0 2.8L8.5 19z" stroke="C"
        stroke-width="1.8" fill="none" stroke-linejoin="round"/>)"},
      {"bubble.left.and.bubble.right.fill",
       R"(<path d="M2 5.5A2.5 2.5 0 0 1 4.5 3h9A2.5 2.5 0 0 1 16 5.5v5A2.5 2.5 0 0 1
        13.5 13H8l-4 3.5V13h.5A2.5 2.5 0 0 1 2 10.5z" fill="C"/><path d="M17.5 8H19.5A2.5 2.5 0 0 1 22 10.5v5A2.5 2.5 0 0 1
        19.5 18H19v3l-3.5-3H11a2.5 2.5 0 0 1-2.4-1.8" fill="C"/>)"},
      // The show-password switch of the sign-in fields.
      {"eye", R"(<path d="M2 12s3.6-6.5 10-6.5S22 12 22 12s-3.6 6.5-10 6.5S2 12 2 12z" stroke="C"
        stroke-width="1.8" fill="none" stroke-linejoin="round"/><circle cx="12" cy="12" r="3.2" fill="C"/>)"},
      {"eye.slash",
       R"(<path d="M2 12s3.6-6.5 10-6.5S22 12 22 12s-3.6 6.5-10 6.5S2 12 2 12z" stroke="C"
        stroke-width="1.8" fill="none" stroke-linejoin="round"/><circle cx="12" cy="12" r="3.2" fill="C"/>
        <path d="M4 3.5l16 17" stroke="C" stroke-width="1.8" stroke-linecap="round"/>)"},
      {"chevron.left", R"(<path d="M15.5 4 7.5 12l8 8" stroke="C" stroke-width="2.6" fill="none"
        stroke-linecap="round" stroke-linejoin="round"/>)"},
      {"envelope",
       R"(<rect x="3" y="5.5" width="18" height="13" rx="2" stroke="C" stroke-width="1.8" fill="none"/>
        <path d="M3.5 7l8.5 6 8.5-6" stroke="C" stroke-width="1.8" fill="none" stroke-linejoin="round"/>)"},
  };
  return m;
}

int weightOf(Weight w) {
  switch (w) {
    case Weight::regular:
      return QFont::Normal;
    case Weight::medium:
      return QFont::Medium;
    case Weight::semibold:
      return QFont::DemiBold;
    case Weight::bold:
      return QFont::Bold;
  }
  // Reached only by a value outside the enumeration; such a weight is treated as regular.
  return QFont::Normal;
}

}  // namespace

// Sizes are in pixels, which systemFont() converts to points. Headline and body are both 13 and
// differ by weight alone, while footnote and the two captions share 10, so changing one of these
// doesn't move the others.
double FontTable::size(TextStyle s) {
  switch (s) {
    case TextStyle::largeTitle:
      return 26;
    case TextStyle::title:
      return 22;
    case TextStyle::title2:
      return 17;
    case TextStyle::title3:
      return 15;
    case TextStyle::headline:
      return 13;
    case TextStyle::body:
      return 13;
    case TextStyle::callout:
      return 12;
    case TextStyle::subheadline:
      return 11;
    case TextStyle::footnote:
      return 10;
    case TextStyle::caption:
      return 10;
    case TextStyle::caption2:
      return 10;
  }
  // A value outside the enumeration gets the body size.
  return 13;
}

Weight FontTable::defaultWeight(TextStyle s) {
  // Headline is the one style that is bold unless the caller passes a weight.
  return s == TextStyle::headline ? Weight::bold : Weight::regular;
}

QFont systemFont(double size, Weight weight, bool monospacedDigits) {
  QFont f;
  // Fractional pixel sizes: point size at a fixed 96 DPI (one point = 4/3 px would be wrong here).
  f.setPointSizeF(size * 72.0 / 96.0);
  f.setWeight(static_cast<QFont::Weight>(weightOf(weight)));
  // Qt 6.4 has no OpenType feature switch; the desktop's sans fonts already
  // carry tabular digits by default, so counting figures do not jitter.
  (void)monospacedDigits;
  return f;
}

// A weight passed in wins over the style's default, so a headline can be made regular by asking
// for it.
QFont font(TextStyle style, std::optional<Weight> weight, bool monospacedDigits) {
  return systemFont(FontTable::size(style), weight.value_or(FontTable::defaultWeight(style)),
                    monospacedDigits);
}

// Measures the advance, the distance to where following text would start, which can differ from
// the inked width. The text must be UTF-8; its length is passed along because a string_view need
// not end in a null character.
double textWidth(const QFont& f, std::string_view text) {
  return QFontMetricsF(f).horizontalAdvance(
      QString::fromUtf8(text.data(), static_cast<int>(text.size())));
}

// Ascent plus descent, without the extra leading between lines.
double lineHeight(const QFont& f) { return QFontMetricsF(f).height(); }

// Returns a copy of the bare fragment with the placeholder colour still in it; it can't be
// rendered until draw() has wrapped it. Unknown names give no value.
std::optional<std::string> Symbols::svg(std::string_view name) {
  auto it = registry().find(name);
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

bool Symbols::has(std::string_view name) { return registry().count(name) > 0; }

// Drawn at twice the size for sharp edges on dense screens: size 16 makes a 32 by 32 pixmap. An
// unknown name gives a fully transparent icon, because draw() then paints nothing.
QIcon Symbols::icon(std::string_view name, const QColor& color, int size) {
  QPixmap pm(size * 2, size * 2);
  // From here on the painter counts in logical units, so the box passed to draw() is size by size
  // and not doubled.
  pm.setDevicePixelRatio(2);
  pm.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the pixmap is handed to the icon.
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p, name, QRectF(0, 0, size, size), color);
  }
  QIcon icon;
  icon.addPixmap(pm, QIcon::Normal);
  // Given explicitly so that Qt doesn't generate its own greyed version: a disabled button shows
  // the symbol in the same colour.
  icon.addPixmap(pm, QIcon::Disabled);
  return icon;
}

// Returns false, with nothing painted, for a name that isn't in the table. The painter's state is
// restored in the other case.
bool Symbols::draw(QPainter& p, std::string_view name, const QRectF& box, const QColor& color) {
  auto body = svg(name);
  if (!body) return false;
  std::string doc =
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">)" + *body + "</svg>";
  // This form is #rrggbb and leaves out the alpha, which is applied as opacity below.
  const std::string hex = color.name(QColor::HexRgb).toStdString();
  // Replaces every placeholder, as a symbol can have several fills and strokes. Each
  // three-character match becomes nine characters, the quotes plus seven of colour, and the search
  // goes on behind them.
  for (size_t at = 0; (at = doc.find("\"C\"", at)) != std::string::npos;) {
    doc.replace(at, 3, "\"" + hex + "\"");
    at += hex.size() + 2;
  }
  QSvgRenderer r(QByteArray::fromStdString(doc));
  // The symbol keeps its square shape and is centred: in a box 30 wide and 20 high it is 20 by 20,
  // with 5 free on either side.
  const double side = std::min(box.width(), box.height());
  p.save();
  // Multiplied with the painter's present opacity, so a symbol inside a faded group fades further:
  // 0.5 and an alpha of 0.5 give 0.25. The white marks fade along with the coloured parts.
  p.setOpacity(p.opacity() * color.alphaF());
  r.render(&p, QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side));
  p.restore();
  return true;
}

// Every name returned here has to exist in the table, or draw() would paint nothing. The
// comparison is exact and case-sensitive: "macos" gives the laptop, while "macOS" or an empty
// string ends at the question mark.
std::string Symbols::platform(std::string_view platform) {
  if (platform == "macos") return "laptopcomputer";
  if (platform == "ios") return "iphone";
  if (platform == "android") return "smartphone";
  if (platform == "windows") return "pc";
  if (platform == "linux") return "desktopcomputer";
  return "questionmark.app";
}

std::optional<QString> emojiFamily() {
  // The font list is searched once and the answer kept, even when nothing was found, so a font
  // installed later is not noticed while the program runs.
  static const std::optional<QString> family = []() -> std::optional<QString> {
    for (const QString& f : QFontDatabase::families())
      if (f.contains("Color Emoji", Qt::CaseInsensitive)) return f;
    // No value tells callers to stay with the ordinary font.
    return std::nullopt;
  }();
  return family;
}

QFont emojiFont(double size) {
  QFont f = systemFont(size);
  // The emoji family comes first, and characters it lacks are taken from the system family behind
  // it. Without an emoji family the font stays as systemFont() made it, and Qt's own fallback
  // decides.
  if (auto fam = emojiFamily()) f.setFamilies({*fam, f.family()});
  return f;
}

}  // namespace tivane::ui
