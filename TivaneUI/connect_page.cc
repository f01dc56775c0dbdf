/*
 * Arranges the connection page and turns the model's state into the map's inputs. The placement
 * asks the column, strip and panel for their heights through callbacks and returns rectangles,
 * which placeChildren applies before it gives the map its scene and focus. A refresh updates the
 * children's contents first, since their heights feed the placement, while a resize only places
 * them again. The sky is kept as an image behind the child widgets, and paintEvent copies the
 * exposed part of it.
 */
#include "TivaneUI/connect_page.h"

#include <algorithm>

#include <QPaintEvent>
#include <QPainter>

#include "TivaneUI/connect_map_view.h"
#include "TivaneUI/figures_strip.h"
#include "TivaneUI/header_sky.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/location_list.h"
#include "TivaneUI/status_column.h"

namespace tivane::ui {

QSizeF ConnectPageStack::sizeThatFits(std::optional<double> w, std::optional<double> h) {
  return {w.value_or(1000), h.value_or(660)};
}

PagePlacement ConnectPageStack::place(const QRectF& b, const Height& column, const Height& strip,
                                      const Height& panel) {
  const kit::ConnectPageLayout L(kit::Size{b.width(), b.height()});
  PagePlacement out;
  const double ch = column(L.columnWidth);
  out.column = QRectF(b.left() + leftMargin, b.top() + leftMargin, L.columnWidth, ch);
  // What is left between the margins, the gap and the panel. With a 300 wide panel, a page of 1000
  // leaves 1000 - 24 - 300 - 24 - 28 = 624; from 376 down the result is 0.
  const double sw =
      std::max(0.0, L.size.width - rightMargin - L.panelWidth - stripGap - leftMargin);
  const double sh = strip(sw);
  // The strip sits on the bottom margin unless the column reaches too far down. In a page 660 high
  // with a strip of 100, a column of 400 gives max(532, 444) = 532; a column of 520 gives 564,
  // which keeps the gap although the strip then passes the bottom edge.
  const double top =
      std::max(b.bottom() - bottomMargin - sh, b.top() + leftMargin + ch + columnGap);
  out.strip = QRectF(b.left() + leftMargin, top, sw, sh);
  const double ph = std::min(panel(L.panelWidth), L.panelMaximumHeight());
  out.panel = QRectF(b.left() + L.size.width - rightMargin - L.panelWidth, b.top() + rightMargin,
                     L.panelWidth, ph);
  return out;
}

kit::MapLayout pageMapLayout(const std::optional<QRectF>& page, const std::optional<QRectF>& column,
                             const std::optional<QRectF>& panel, QSizeF backdrop) {
  const QRectF pg = page.value_or(QRectF(QPointF(0, 0), backdrop));
  auto rect = [](const QRectF& r) { return kit::Rect{r.x(), r.y(), r.width(), r.height()}; };
  if (column && panel) return kit::MapLayout(rect(*column), rect(*panel), rect(pg));
  const kit::ConnectPageLayout L(kit::Size{pg.width(), pg.height()});
  // Estimates the column's right and the panel's left edge as place() would set them, so 28 and 24
  // have to stay equal to leftMargin and rightMargin.
  const double left = pg.left() + L.columnWidth + 28;
  const double right = pg.left() + (L.size.width - 24 - L.panelWidth);
  return kit::MapLayout(left, right, pg.top(), pg.height());
}

kit::ConnectMapScene pageScene(const ConnectModel& m) {
  const ConnectState& s = m.state();
  const auto connected = m.connectedLocation();
  std::optional<kit::MapPoint> own = s.network ? s.network->spot() : std::nullopt;
  std::optional<kit::MapPoint> server = connected ? connected->spot() : std::nullopt;
  std::optional<kit::MapPoint> location;
  // A connected location wins over the selected one. With a mere selection `server` stays empty,
  // and the scene gets just a location.
  if (connected)
    location = connected->spot();
  else if (auto sel = m.selectedLocation())
    location = sel->spot();
  return kit::ConnectMapScene::make(s.connection.phase, own, server, location);
}

ConnectPage::ConnectPage(ConnectModel& model, SpeedSource& sampler, WindowPresence* presence,
                         QWidget* parent)
    : QWidget(parent), model_(model) {
  map_ = new ConnectMapView(presence, {}, this);
  column_ = new StatusColumn(model, sampler, presence, this);
  strip_ = new FiguresStrip(model, this);
  panel_ = new LocationList(model, this);
  // Needs the four children above, since it refreshes and places them.
  refresh();
}

void ConnectPage::refresh() {
  column_->refresh();
  strip_->refresh();
  panel_->refresh();
  placeChildren();
}

void ConnectPage::placeChildren() {
  const QRectF b = rect();
  const PagePlacement pl = ConnectPageStack::place(
      b,
      [this](double w) {
        return static_cast<double>(column_->heightForWidth(static_cast<int>(w)));
      },
      [this](double w) { return static_cast<double>(strip_->heightForWidth(static_cast<int>(w))); },
      [this](double w) {
        return static_cast<double>(panel_->heightForWidth(static_cast<int>(w)));
      });
  column_->setGeometry(pl.column.toRect());
  strip_->setGeometry(pl.strip.toRect());
  panel_->setGeometry(pl.panel.toRect());
  // A strip squeezed to zero width is hidden; it comes back once a wider page leaves it room.
  strip_->setVisible(pl.strip.width() > 0);
  map_->setGeometry(rect());
  // Comes after the setGeometry calls because the map layout reads back the children's frames,
  // rounded to whole pixels.
  map_->setInputs(pageScene(model_),
                  model_.state().connection.phase == kit::ConnectionPhase::connected,
                  pageMapLayout(QRectF(rect()), QRectF(column_->geometry()),
                                QRectF(panel_->geometry()), size()));
  map_->lower();
}

void ConnectPage::resizeEvent(QResizeEvent*) { placeChildren(); }

void ConnectPage::paintEvent(QPaintEvent* e) {
  // The sky changes only with the size and the appearance; traffic frames
  // repaint small parts of the page many times a second.
  const Scheme sc = Appearance::scheme();
  const qreal ratio = devicePixelRatioF();
  if (sky_.deviceIndependentSize() != QSizeF(size()) || skyScheme_ != sc ||
      sky_.devicePixelRatio() != ratio) {
    sky_ = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    sky_.setDevicePixelRatio(ratio);
    sky_.fill(Qt::transparent);
    QPainter sp(&sky_);
    HeaderSky{20, false}.paint(sp, rect(), sc);
    skyScheme_ = sc;
  }
  QPainter p(this);
  const QRect r = e->rect();
  // The target is in logical units, the source in image pixels: at ratio 2, an exposed area at
  // (10, 20) of 50 by 40 reads the image at (20, 40), 100 by 80.
  p.drawImage(r, sky_, QRectF(QPointF(r.topLeft()) * ratio, QSizeF(r.size()) * ratio));
}

}  // namespace tivane::ui
