#pragma once

// The week of blocked ads, trackers and malicious sites: a stacked bar per
// day, three chips with the week's totals and a tip for one day. Day sums
// saturate at the 64-bit range and the scale's top never overflows.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "TivaneUI/kit/painted_accessible.h"

#include "TivaneKit/date.h"
#include "TivaneKit/tunnel_status.h"
#include "TivaneUI/kit/color.h"
#include "TivaneUI/kit/local_state.h"
#include "TivaneUI/kit/motion.h"
#include "TivaneUI/model/protection.h"

namespace tivane::ui {

struct ProtectionChart {
  enum class Kind { ads, trackers, malicious };
  struct Segment {
    std::string id, date;
    Kind kind = Kind::ads;
    double shown = 0;
    bool today = false;
  };
  static const Color& trackersDot();
  static const Color& trackersTop();
  static const Color& maliciousDot();
  static const Color& maliciousTop();

  // ads + trackers + malicious, negatives as 0, at most the 64-bit maximum.
  static int64_t daySum(const Protection::Day& d);
  static int64_t scaleTop(int64_t maximum);
  static std::vector<Segment> segments(const std::vector<Protection::Day>& days, int64_t top,
                                       const std::string& today);
  static const Protection::Day* selected(const std::vector<Protection::Day>& days,
                                         const std::optional<std::string>& hovered,
                                         const std::optional<std::string>& pinned);
  static std::string topLabel(int64_t top);
  static double tipCentreX(double x, double width);
  static constexpr double tipWidth = 330, height = 190, domain = 1.06;
};

class ProtectionChartView : public QWidget, public PaintedElements {
 public:
  explicit ProtectionChartView(QWidget* parent = nullptr);
  ~ProtectionChartView() override;
  // A changed week grows from the segments shown along Motion.count (at
  // once under reduce motion).
  void setTotals(const std::vector<kit::BlockedDay>& totals);
  // The height a segment shows now, in counts.
  double shownValue(const ProtectionChart::Segment& s) const;
  // Recomputed from the current date on every call.
  std::vector<Protection::Day> week() const;
  std::optional<Protection::Day> selected() const;
  std::vector<std::string> chipTexts() const;
  std::vector<QRectF> chipRects() const;
  QRectF plotRect() const;
  std::optional<double> dayCentreX(const std::string& date) const;
  std::optional<std::string> dayAt(double x) const;
  LocalState<std::optional<std::string>>& hovered() { return hovered_; }
  LocalState<std::optional<std::string>>& pinned() { return pinned_; }
  std::function<kit::Date()> now;
  // The card's title, the chart as "Protection", then the chips.
  std::vector<PaintedElement> accessibleElements() const override;
  int heightForWidth(int) const override;
  bool hasHeightForWidth() const override { return true; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  std::vector<Protection::Day> totals_;
  LocalState<std::optional<std::string>> hovered_, pinned_;
  GrowingValues segments_;  // by segment id
  int clockSub_ = 0;
};

}  // namespace tivane::ui
