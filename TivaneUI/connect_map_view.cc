/*
 * Draws the map scene as a cached land image with a traffic layer over it, paced by the shared
 * frame clock. setInputs stores the scene and, once the widget has been shown, lets sceneChanged
 * choose between a camera glide and a jump. While timelineRunning holds, the clock calls tick,
 * which either repaints the arc's surroundings or compares land frames, and paintEvent then does
 * the drawing. A glide and travelling dots exclude each other, so the traffic starts when the
 * glide has been cleared.
 */
#include "TivaneUI/connect_map_view.h"

#include <algorithm>
#include <chrono>

#include <QPainter>
#include <QTimer>

#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/window_presence.h"

namespace tivane::ui {
ConnectMapView::ConnectMapView(WindowPresence* presence, Now now, QWidget* parent)
    : QWidget(parent),
      presence_(presence),
      now_(now ? std::move(now) : Now([] { return kit::Date{wallSeconds()}; })) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_TranslucentBackground);
  scene_ = kit::ConnectMapScene::make(kit::ConnectionPhase::disconnected, std::nullopt,
                                      std::nullopt, std::nullopt);
  glide_.observe([this] { update(); });
  clockSub_ = FrameClock::shared().subscribe([this] { return timelineRunning(); },
                                             [this](double) { tick(); });
}

// The clock's callbacks capture this view, so the subscription must end before the view does.
ConnectMapView::~ConnectMapView() { FrameClock::shared().unsubscribe(clockSub_); }

bool ConnectMapView::onScreen() const { return presence_ ? presence_->onScreen() : true; }

bool ConnectMapView::travelling() const {
  return connected_ && scene_.protected_ && scene_.own && scene_.server && !glide_.value() &&
         !Appearance::reduceMotion();
}

bool ConnectMapView::timelineRunning() const {
  return isVisible() && onScreen() && (glide_.value().has_value() || travelling());
}

MapLandLayer ConnectMapView::landFrame() const {
  MapLandLayer f;
  f.scene = scene_;
  f.glide = glide_.value();
  f.date = now_();
  f.size = QSizeF(size());
  f.layout = layout_;
  f.style = MapStyle{Appearance::scheme() == Scheme::dark};
  f.pixelRatio = devicePixelRatioF();
  return f;
}

void ConnectMapView::setInputs(const kit::ConnectMapScene& scene, bool connected,
                               const kit::MapLayout& layout) {
  // Compared before scene_ is overwritten. Before the first show no glide starts, so a view that
  // opens on a protected scene begins at its final camera; a change of layout alone repaints
  // without a glide.
  const bool changed = !(scene == scene_);
  scene_ = scene;
  connected_ = connected;
  layout_ = layout;
  if (appeared_ && changed) sceneChanged(scene);
  FrameClock::shared().reevaluate();
  update();
}

void ConnectMapView::showEvent(QShowEvent*) {
  if (!appeared_) {
    appeared_ = true;
    // Seeds the scene that later changes are compared with; from then on sceneChanged keeps it
    // current, so later shows leave it alone.
    lastScene_.set(scene_);
  }
  FrameClock::shared().reevaluate();
}

void ConnectMapView::sceneChanged(const kit::ConnectMapScene& next) {
  const std::optional<kit::ConnectMapScene> old = lastScene_.value();
  lastScene_.set(next);
  std::optional<kit::MapGlide::Direction> dir;
  // A glide needs a moved camera and a flip of protection. Going from one server to another while
  // protected leaves `dir` empty, and the camera jumps. A set `dir` also guarantees that `old`
  // holds a value below.
  if (old && !Appearance::reduceMotion() && onScreen() && !(old->camera == next.camera)) {
    if (old->protected_ && !next.protected_)
      dir = kit::MapGlide::Direction::back;
    else if (!old->protected_ && next.protected_ && next.server)
      dir = kit::MapGlide::Direction::toServer;
  }
  if (!dir) {
    glide_.set(std::nullopt);
    return;
  }
  // Read once, so that the old glide's camera and the new glide's start belong to the same
  // instant.
  const kit::Date now = now_();
  // An interrupted glide hands over where the camera is on screen.
  const kit::MapPoint from = glide_.value() ? glide_.value()->camera(now) : old->camera;
  const kit::MapGlide g{*dir, from, next.camera, now};
  glide_.set(g);
  // A glide of 1 s is cleared after 1050 ms. The timer carries its own copy of the glide because a
  // newer one may have replaced it by then; with `this` as context it does not fire after the view
  // is gone.
  QTimer::singleShot(static_cast<int>(clearDelay(g) * 1000), this, [this, g] { clearIfSame(g); });
}

QRect ConnectMapView::trafficRect() const {
  if (!scene_.own || !scene_.server) return {};
  const kit::ScreenPoint f{layout_.focusX, layout_.focusY};
  const kit::ScreenPoint a = kit::MapProjection::screen(*scene_.own, scene_.camera, f);
  const kit::ScreenPoint b = kit::MapProjection::screen(*scene_.server, scene_.camera, f);
  const kit::ScreenPoint c = kit::MapArc{a, b}.control();
  // The quadratic arc stays inside the triangle of its end and control points.
  const double x0 = std::min({a.x, b.x, c.x}), x1 = std::max({a.x, b.x, c.x});
  const double y0 = std::min({a.y, b.y, c.y}), y1 = std::max({a.y, b.y, c.y});
  constexpr double kGlow = 9;  // the travellers' glow radius and anti-aliasing
  // Rounds outwards, then clips to the widget: a span from 91.4 to 309.2 becomes 91 to 310, so no
  // edge pixel of the glow is left stale.
  return QRectF(QPointF(x0 - kGlow, y0 - kGlow), QPointF(x1 + kGlow, y1 + kGlow)).toAlignedRect() &
         rect();
}

void ConnectMapView::clearIfSame(const kit::MapGlide& g) {
  if (glide_.value() && *glide_.value() == g) glide_.set(std::nullopt);
  FrameClock::shared().reevaluate();
}

void ConnectMapView::tick() {
  if (travelling()) {
    // Only the arc's surroundings change between traffic frames.
    update(trafficRect());
    return;
  }
  const MapLandLayer f = landFrame();
  if (!lastLand_ || !(*lastLand_ == f)) update();
}

void ConnectMapView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const MapLandLayer f = landFrame();
  // The land is drawn again only when its frame differs; traffic ticks reuse it.
  if (!lastLand_ || !(*lastLand_ == f) || landCache_.deviceIndependentSize() != QSizeF(size())) {
    landCache_ = QImage(size() * f.pixelRatio, QImage::Format_ARGB32_Premultiplied);
    landCache_.setDevicePixelRatio(f.pixelRatio);
    landCache_.fill(Qt::transparent);
    // The grid may be absent; paintInto then gets a null pointer.
    const auto& grid = kit::LandGrid::shared();
    f.paintInto(landCache_, grid ? &*grid : nullptr);
    lastLand_ = f;
    ++landDraws_;
  }
  p.drawImage(QPointF(0, 0), landCache_);
  if (travelling()) {
    MapTrafficLayer t{scene_,  f.date.seconds - kit::Date::kReferenceOffset,
                      f.size,  layout_,
                      f.style, f.pixelRatio};
    t.paint(p);
  }
}

}  // namespace tivane::ui
