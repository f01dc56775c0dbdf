#pragma once

// Numbers about the connection: the figures strip (latency and the week's
// blocked counts in equal columns), the live speed readout and its sparkline.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QPainterPath>
#include <QWidget>

#include "TivaneUI/counting_text.h"
#include "TivaneUI/kit/painted_accessible.h"
#include "TivaneUI/latency_label.h"
#include "TivaneUI/model/connect_model.h"
#include "TivaneUI/model/speed.h"

namespace tivane::ui {

// Columns of one width sharing the row height of the tallest child.
struct EqualColumns {
  double spacing = 10;
  // A child's height for a proposed width.
  using Child = std::function<double(double width)>;
  static double columnWidth(double width, size_t n, double spacing);
  QSizeF sizeThatFits(std::optional<double> width, const std::vector<Child>& children,
                      const std::vector<double>& idealWidths) const;
  std::vector<QRectF> place(const QRectF& bounds, const std::vector<Child>& children) const;
};

struct Sparkline {
  // Samples mapped into a w × h canvas: 0 on y = h − 1, 1 on y = 2.
  static std::vector<QPointF> downPoints(const SpeedHistory& h, double w, double height);
  static std::vector<QPointF> upPoints(const SpeedHistory& h, double w, double height);
  // Quadratic segments through the midpoints, bending toward each sample.
  static QPainterPath smooth(const std::vector<QPointF>& points);
  static void paint(QPainter& p, const QRectF& r, const SpeedHistory& h);
};

struct SpeedReadout {
  static constexpr double chartHeight = 24, spacing = 6;
  // The rate shown: the newest sample while `connected`, else none.
  static std::optional<Speed::Rate> rate(const SpeedHistory& h, bool connected);
  static std::string text(
      const std::optional<Speed::Rate>& r);  // " " keeps the line without a rate
  static std::string spoken(const std::optional<Speed::Rate>& r);
  static double height();
  static void paint(QPainter& p, const QRectF& r, const SpeedHistory& h,
                    const std::optional<Speed::Rate>& rate, double opacity);
};

// What the strip shows, from the model.
struct FiguresContent {
  enum class LatencyKind { label, dash };
  LatencyKind latencyKind = LatencyKind::dash;
  LatencyLabel latency;
  Protection::Totals totals;
  static FiguresContent make(const ConnectModel& m, kit::Date now);
  static std::vector<std::string> labels();
};

class FiguresStrip : public QWidget, public PaintedElements {
 public:
  explicit FiguresStrip(ConnectModel& model, QWidget* parent = nullptr);
  ~FiguresStrip() override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;
  QSize sizeHint() const override { return {600, heightForWidth(600)}; }
  const FiguresContent& content() const { return content_; }
  // Texts shown now (counts may be mid-count).
  std::vector<std::string> valueTexts() const;
  void refresh();
  // Each figure reads as its label and its final value.
  std::vector<PaintedElement> accessibleElements() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::vector<QRectF> cells() const;
  ConnectModel& model_;
  FiguresContent content_;
  std::vector<CountingText> counts_;
  int clockSub_ = 0;
};

}  // namespace tivane::ui
