// One frame of the connect map's land layer during a camera glide, at the
// default window size and at twice its pixel density, against the same dots
// filled as one QPainter path (the straightforward way) in the same run.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdlib>

#include "TivaneKit/map_model.h"
#include "TivaneUI/map_layers.h"

namespace {

using namespace tivane;

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "ui_map_bench";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QGuiApplication a(argc, argv);
  return a;
}

ui::MapLandLayer frame(double ratio) {
  ui::MapLandLayer f;
  f.scene = kit::ConnectMapScene::make(kit::ConnectionPhase::connected, kit::MapPoint{-6.2, 106.8},
                                       kit::MapPoint{35.7, 139.7}, std::nullopt);
  f.glide = kit::MapGlide{kit::MapGlide::Direction::toServer, kit::MapPoint{-6.2, 106.8},
                          kit::MapPoint{35.7, 139.7}, kit::Date{1000}};
  f.size = QSizeF(1220, 720);
  f.layout = kit::MapLayout(408, 876, 0, 720);
  f.style = ui::MapStyle{true};
  f.pixelRatio = ratio;
  return f;
}

// Paints `draw` once per iteration into a fresh target, walking the glide so
// that every frame has a new camera.
template <typename Draw>
void frames(benchmark::State& state, Draw draw) {
  app();
  const auto& grid = kit::LandGrid::shared();
  if (!grid) {
    state.SkipWithError("land resource missing");
    return;
  }
  const double ratio = static_cast<double>(state.range(0));
  ui::MapLandLayer f = frame(ratio);
  QImage target((f.size * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  target.setDevicePixelRatio(ratio);
  int i = 0;
  for (auto _ : state) {
    f.date = kit::Date{1000 + (i++ % 100) * 0.016};
    target.fill(Qt::transparent);
    draw(target, f, *grid);
    benchmark::DoNotOptimize(target.constBits());
  }
  state.counters["pixels"] = target.width() * target.height();
}

void BM_LandFrameDuringGlide(benchmark::State& state) {
  frames(state, [](QImage& target, const ui::MapLandLayer& f, const kit::LandGrid& g) {
    f.paintInto(target, &g);
  });
}
BENCHMARK(BM_LandFrameDuringGlide)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_LandDotsAsOnePath(benchmark::State& state) {
  frames(state, [](QImage& target, const ui::MapLandLayer& f, const kit::LandGrid& g) {
    QPainter p(&target);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(ui::landDots(g, f.camera(), {f.layout.focusX, f.layout.focusY}, f.size),
               f.style.dot().qcolor());
  });
}
BENCHMARK(BM_LandDotsAsOnePath)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
