#pragma once

// The animated world map behind the connection page. When the scene turns
// protected (or back) the camera glides from the user's spot to the server's
// (or back) while the arc and the destination pin grow; while connected,
// dots travel along the arc. Both timelines stop while the window is off
// screen, and the land is drawn only when its frame differs.

#include <functional>
#include <optional>

#include <QImage>
#include <QWidget>

#include "TivaneKit/map_model.h"
#include "TivaneKit/page_layout.h"
#include "TivaneUI/kit/local_state.h"
#include "TivaneUI/map_layers.h"

namespace tivane::ui {

class WindowPresence;

class ConnectMapView : public QWidget {
 public:
  using Now = std::function<kit::Date()>;
  // `now` is the wall clock of glides and traffic (injectable for tests).
  explicit ConnectMapView(WindowPresence* presence, Now now = {}, QWidget* parent = nullptr);
  ~ConnectMapView() override;

  void setInputs(const kit::ConnectMapScene& scene, bool connected, const kit::MapLayout& layout);
  const kit::ConnectMapScene& scene() const { return scene_; }
  const kit::MapLayout& layout() const { return layout_; }
  const std::optional<kit::MapGlide>& glide() const { return glide_.value(); }
  bool travelling() const;
  // The land frame for the clock's current date.
  MapLandLayer landFrame() const;
  // What the delayed clear does after duration + 0.05 s: empties the glide
  // only when it is still the one that was started.
  void clearIfSame(const kit::MapGlide& g);
  static double clearDelay(const kit::MapGlide& g) { return g.duration() + 0.05; }
  // Land frames drawn so far: shows that idle ticks do not redraw.
  int landDraws() const { return landDraws_; }
  bool timelineRunning() const;
  // What a traffic frame repaints: the arc with the travellers' glow.
  QRect trafficRect() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void sceneChanged(const kit::ConnectMapScene& next);
  bool onScreen() const;
  void tick();

  WindowPresence* presence_;
  Now now_;
  kit::ConnectMapScene scene_;
  bool connected_ = false;
  kit::MapLayout layout_{0, 0, 0, 0};
  bool appeared_ = false;
  LocalState<std::optional<kit::MapGlide>> glide_{std::nullopt};
  LocalState<std::optional<kit::ConnectMapScene>> lastScene_{std::nullopt};
  std::optional<MapLandLayer> lastLand_;
  QImage landCache_;
  int landDraws_ = 0;
  int clockSub_ = 0;
};

}  // namespace tivane::ui
