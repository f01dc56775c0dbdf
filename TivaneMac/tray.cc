#include "TivaneMac/tray.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

#include "TivaneKit/l10n.h"
#include "TivaneMac/app_shell.h"
#include "TivaneUI/mark.h"

namespace tivane::ui {

namespace {

// The template image in `colour`, its alpha kept.
QPixmap tinted(const QImage& image, const QColor& colour) {
  QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(out.rect(), colour);
  p.end();
  return QPixmap::fromImage(out);
}

}  // namespace

TrayItem::TrayItem(ShellServices& s, std::optional<std::filesystem::path> iconTheme) : s_(s) {
  if (iconTheme) named_ = SymbolicTrayIcon::install(*iconTheme);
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
                     if (g.isValid() && !g.isEmpty()) anchor = QPoint(g.left(), g.bottom() + 4);
                     if (clicked) clicked(anchor);
                   });
  s_.changes.add(this, [this] { refresh(); });
  s_.sampler.onChange(this, [this] { refresh(); });
  refresh();
  icon_->show();
}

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
  if (c.connected) {
    // The speed changes every second: no name can stand for it.
    auto img = TivaneMark::menuBarImage(latest ? latest->up : 0, latest ? latest->down : 0,
                                        kit::L10n::locale(), 2);
    icon_->setIcon(QIcon(tinted(img.image, colour)));
  } else if (connectedShown_ || icon_->icon().isNull() || colour != shownTint_) {
    const QPixmap mark = tinted(TivaneMark::menuBarImage(false, 2).image, colour);
    icon_->setIcon(named_ ? namedIcon(SymbolicTrayIcon::name, mark) : QIcon(mark));
  }
  shownTint_ = colour;
  connectedShown_ = c.connected;
  icon_->setToolTip(QString::fromStdString(c.tooltip));
}

}  // namespace tivane::ui
