// The Usage page's charts with a year of records: one paint of the daily
// chart (its last 14 days shown) and of the protection chart (its week taken
// from 365 records), against the same charts with only the days they show,
// and the cost of one hover move over each (the move, the state change and
// the repaint it asks for), in the same run.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "TivaneKit/date.h"
#include "TivaneUI/protection_chart.h"
#include "TivaneUI/usage_view.h"

namespace {

using namespace tivane;

std::unique_ptr<QApplication> theApp;

void app() {
  static int argc = 1;
  static char name[] = "ui_charts_bench";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!theApp) theApp = std::make_unique<QApplication>(argc, argv);
}

const kit::Date kToday{std::floor(1'800'000'000.0 / 86400) * 86400 + 43200};

kit::Usage usage(int days) {
  kit::Usage u;
  for (int i = days - 1; i >= 0; --i) {
    kit::DailyUsage d;
    d.date = kit::formatDay(kToday + -86400.0 * i);
    d.downloadBytes = (i % 7 + 1) * 300'000'000LL;
    d.uploadBytes = (i % 3 + 1) * 50'000'000LL;
    u.daily.push_back(d);
  }
  return u;
}

std::vector<kit::BlockedDay> blocked(int days) {
  std::vector<kit::BlockedDay> b;
  for (int i = 0; i < days; ++i)
    b.push_back({kit::formatDay(kToday + -86400.0 * i), 40 + i % 9, 10 + i % 4, i % 3});
  return b;
}

void paintOnce(QWidget& w, benchmark::State& state) {
  QImage img(w.size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    img.fill(Qt::white);
    w.render(&img);
    benchmark::DoNotOptimize(img.bits());
  }
}

void BM_DailyChartPaint(benchmark::State& state) {
  app();
  ui::UsageChartView v;
  v.now = [] { return kToday; };
  v.resize(900, 2 * 18 + 24 + 14 + 234);
  v.setUsage(usage(static_cast<int>(state.range(0))));
  paintOnce(v, state);
}
BENCHMARK(BM_DailyChartPaint)->Arg(14)->Arg(365)->Unit(benchmark::kMillisecond);

void BM_ProtectionChartPaint(benchmark::State& state) {
  app();
  ui::ProtectionChartView v;
  v.now = [] { return kToday; };
  v.resize(900, v.heightForWidth(900));
  v.setTotals(blocked(static_cast<int>(state.range(0))));
  paintOnce(v, state);
}
BENCHMARK(BM_ProtectionChartPaint)->Arg(7)->Arg(365)->Unit(benchmark::kMillisecond);

// One move to the next day's bar: the hover box changes and the chart repaints.
template <typename View>
void hover(View& v, benchmark::State& state, const std::vector<double>& xs) {
  v.show();
  QApplication::processEvents();
  const double y = v.plotRect().center().y();
  size_t i = 0;
  for (auto _ : state) {
    const QPointF at(xs[i++ % xs.size()], y);
    QMouseEvent move(QEvent::MouseMove, at, v.mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&v, &move);
    v.repaint();
  }
}

void BM_DailyChartHoverMove(benchmark::State& state) {
  app();
  ui::UsageChartView v;
  v.now = [] { return kToday; };
  v.resize(900, 2 * 18 + 24 + 14 + 234);
  v.setUsage(usage(static_cast<int>(state.range(0))));
  std::vector<double> xs;
  for (const auto& e : v.content().recent) xs.push_back(*v.dayCentreX(e.date));
  hover(v, state, xs);
}
BENCHMARK(BM_DailyChartHoverMove)->Arg(14)->Arg(365)->Unit(benchmark::kMicrosecond);

void BM_ProtectionChartHoverMove(benchmark::State& state) {
  app();
  ui::ProtectionChartView v;
  v.now = [] { return kToday; };
  v.resize(900, v.heightForWidth(900));
  v.setTotals(blocked(static_cast<int>(state.range(0))));
  std::vector<double> xs;
  for (const auto& d : v.week()) xs.push_back(*v.dayCentreX(d.date));
  hover(v, state, xs);
}
BENCHMARK(BM_ProtectionChartHoverMove)->Arg(7)->Arg(365)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  theApp.reset();
  return 0;
}
