/*
 * Keeps a tray icon, its tooltip and its menu in step with the connection, the speed samples and
 * the tray's text colour. Changes from all three sources lead to refresh(), which takes no
 * arguments and reads the present state afresh, so an extra call does no harm. While connected it
 * sets a new icon that draws the download rate at whatever size is asked for; otherwise it sets
 * the tinted mark, and only when that would look different. Clicks and menu entries go out through
 * callbacks, which may be left unset.
 */
#include "TivaneMac/tray.h"

#include <QApplication>
#include <QIconEngine>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

#include "TivaneKit/l10n.h"
#include "TivaneKit/speed_sampler.h"
#include "TivaneMac/app_shell.h"
#include "TivaneUI/mark.h"

namespace tivane::ui {

namespace {

// The template image in `colour`, its alpha kept.
QPixmap tinted(const QImage& image, const QColor& colour) {
  QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter p(&out);
  // SourceIn replaces the colour but scales it by the alpha already there: a half-transparent edge
  // pixel stays half transparent in the new colour.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(out.rect(), colour);
  p.end();
  return QPixmap::fromImage(out);
}

// The download speed drawn for the square a panel gives its items, at
// each size it asks for: the rate over its unit, as large as both fit.
// The wide menu-bar image, scaled into that square, is a strip nobody
// can read; the tooltip carries both directions.
class SquareSpeedIcon : public QIconEngine {
 public:
  // Splits the rate at its last space: a text like "1.5 MB/s" gives "1.5" above "MB/s" with the
  // arrow. Without a space the whole text becomes the value and the lower row holds just the
  // arrow.
  SquareSpeedIcon(int64_t down, std::string locale, QColor colour) : colour_(colour) {
    const std::string rate = kit::Speed::rate(down, locale);
    const auto space = rate.rfind(' ');
    value_ = QString::fromStdString(space == std::string::npos ? rate : rate.substr(0, space));
    unit_ = QString::fromStdString(space == std::string::npos ? "" : rate.substr(space + 1)) +
            QString::fromUtf8(" \u2193");
  }
  void paint(QPainter* p, const QRect& rect, QIcon::Mode, QIcon::State) override {
    const int side = std::min(rect.width(), rect.height());
    if (side <= 0) return;
    const QRect box(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2,
                    side, side);
    QFont f = QApplication::font();
    f.setWeight(QFont::DemiBold);
    // Tries sizes downwards from half the side until the wider text fits across and two lines fit
    // down, with an eighth of slack. For a side of 16 it starts at 8 pixels and accepts a line
    // height up to 9, as 2 * 9 <= 16 + 2. At 1 pixel it stops, fitting or not.
    int px = std::max(1, side / 2);
    for (; px > 1; --px) {
      f.setPixelSize(px);
      const QFontMetrics m(f);
      if (std::max(m.horizontalAdvance(value_), m.horizontalAdvance(unit_)) <= side &&
          2 * m.height() <= side + side / 8)
        break;
    }
    f.setPixelSize(px);
    p->save();
    p->setRenderHint(QPainter::TextAntialiasing);
    p->setFont(f);
    p->setPen(colour_);
    // The rows meet at the middle, and an odd side gives its spare pixel to the lower one: 23
    // splits into 11 and 12.
    const QRect top(box.x(), box.y(), box.width(), box.height() / 2);
    const QRect bottom(box.x(), box.y() + box.height() / 2, box.width(),
                       box.height() - top.height());
    p->drawText(top, Qt::AlignHCenter | Qt::AlignBottom, value_);
    p->drawText(bottom, Qt::AlignHCenter | Qt::AlignTop, unit_);
    p->restore();
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap out(size);
    // A new pixmap's contents are undefined until filled, and paint() covers only the glyphs.
    out.fill(Qt::transparent);
    QPainter p(&out);
    paint(&p, QRect(QPoint(0, 0), size), mode, state);
    return out;
  }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    return {QSize(16, 16), QSize(22, 22), QSize(24, 24),
            QSize(32, 32), QSize(48, 48), QSize(64, 64)};
  }
  QIconEngine* clone() const override { return new SquareSpeedIcon(*this); }

 private:
  QColor colour_;
  QString value_, unit_;
};

}  // namespace

TrayItem::TrayItem(ShellServices& s, std::optional<std::filesystem::path> iconTheme) : s_(s) {
  if (iconTheme) named_ = SymbolicTrayIcon::install(*iconTheme);
  // The callback is called from the native event filter, not from the constructor, so refresh()
  // cannot run before the menu and icon below exist. The object itself must be there before the
  // first refresh(), because tint() dereferences it.
  manager_ = std::make_unique<TrayManagerColour>([this] { refresh(); });
  menu_ = std::make_unique<QMenu>();
  open_ = menu_->addAction(QString(), [this] {
    if (openApp) openApp();
  });
  menu_->addSeparator();
  quitAction_ = menu_->addAction(QString(), [this] {
    if (quit) quit();
  });
  quitAction_->setShortcut(QKeySequence("Ctrl+Q"));
  icon_ = std::make_unique<QSystemTrayIcon>();
  icon_->setContextMenu(menu_.get());
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason r) {
                     if (r != QSystemTrayIcon::Trigger && r != QSystemTrayIcon::DoubleClick) return;
                     const QRect g = icon_->geometry();
                     std::optional<QPoint> anchor;
                     // An icon whose position is unknown passes no anchor. Otherwise the point
                     // lies below the lower left corner: an item at y 0 with height 24 has
                     // bottom() 23, giving y 27.
                     if (g.isValid() && !g.isEmpty()) anchor = QPoint(g.left(), g.bottom() + 4);
                     if (clicked) clicked(anchor);
                   });
  s_.changes.add(this, [this] { refresh(); });
  s_.sampler.onChange(this, [this] { refresh(); });
  refresh();
  icon_->show();
}

// The menu is declared before the icon and so outlives it, which matters because the icon does not
// own its context menu.
TrayItem::~TrayItem() { icon_->hide(); }

QColor TrayItem::tint() const {
  return manager_->foreground().value_or(QApplication::palette().color(QPalette::WindowText));
}

void TrayItem::refresh() {
  // Texts follow the language choice.
  open_->setText(QString::fromStdString(kit::L10n::tr("Open Tivane VPN")));
  quitAction_->setText(QString::fromStdString(kit::L10n::tr("Quit Tivane VPN")));
  const auto phase = s_.model.connection().phase;
  auto latest = s_.sampler.history().latest();
  const TrayContent c = TrayContent::of(phase, latest ? latest->down : 0, latest ? latest->up : 0);
  const QColor colour = tint();
  // With no sample yet the rate counts as zero. QIcon takes ownership of the engine.
  if (c.connected) {
    // The speed changes every second: no name can stand for it.
    icon_->setIcon(
        QIcon(new SquareSpeedIcon(latest ? latest->down : 0, kit::L10n::locale(), colour)));
  } else if (connectedShown_ || icon_->icon().isNull() || colour != shownTint_) {
    // Reached on the first call, after a connection ends or when the colour changes. Speed samples
    // that arrive while disconnected leave the icon alone.
    const QPixmap mark = tinted(TivaneMark::menuBarImage(false, 2).image, colour);
    icon_->setIcon(named_ ? namedIcon(SymbolicTrayIcon::name, mark) : QIcon(mark));
  }
  shownTint_ = colour;
  connectedShown_ = c.connected;
  icon_->setToolTip(QString::fromStdString(c.tooltip));
}

}  // namespace tivane::ui
