#pragma once

// The Usage page: the allowance header with its ring, the daily usage chart
// and the protection chart. Counts come from the service and may be anything
// a signed 64-bit field holds: every sum saturates and every step from a
// double to an integer is clamped.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QPainter>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include "TivaneUI/kit/painted_accessible.h"

#include "TivaneKit/account.h"
#include "TivaneKit/date.h"
#include "TivaneKit/tunnel_status.h"
#include "TivaneUI/counting_text.h"
#include "TivaneUI/kit/change_listeners.h"
#include "TivaneUI/kit/local_state.h"
#include "TivaneUI/kit/motion.h"
#include "TivaneUI/kit/saturating.h"

namespace tivane::ui {

class ProtectionChartView;

enum class AllowanceLevel { normal, high, critical };

struct UsageFigures {
  int64_t used = 0;
  int64_t quota = 0;
  double fraction = 0;  // 0 … 1
  int64_t left = 0;     // quota − used, never below 0
  bool trial = false;
  std::optional<kit::Date> periodEnd;
  std::string dateLine;  // "Ends %@" or "Resets %@", filled

  static UsageFigures of(const kit::Account& account);
  // "%@ left · <date line>" for an amount shown by the counting text.
  std::string remainingText(int64_t amount) const;
};

struct UsageRing {
  static constexpr double side = 120, stroke = 10, inset = 5;
  static double clamp(double fraction);  // NaN and negatives are 0, at most 1
  static AllowanceLevel level(double fraction);
  // A whole percentage: 1% for any share above 0 below 0.01, else the floor.
  static std::string percentText(double fraction);
  // `shown` is the animated fraction, `target` decides the level.
  static void paint(QPainter& p, const QRectF& frame, double shown, double target);
};

struct UsageChartModel {
  struct Point {
    std::string id, date;
    kit::Date day;
    bool download = true;
    double gigabytes = 0;
    bool today = false;
  };
  std::vector<kit::DailyUsage> recent;
  std::vector<Point> points;

  static UsageChartModel make(const kit::Usage& usage, int range, kit::Date now);
  // Every day when there are at most 7 entries, else every second day.
  int axisStep() const { return recent.size() <= 7 ? 1 : 2; }
  const kit::DailyUsage* selected(const std::optional<std::string>& hovered,
                                  const std::optional<std::string>& pinned) const;
  // The top of the y axis in gigabytes: 1, 2 or 5 times a power of ten.
  double topGigabytes() const;
  // An axis value in gigabytes as its label: "0", else whole bytes.
  static std::string axisLabel(double gigabytes);
  // The tip's centre x for a day at x0 in an overlay `width` wide.
  static double tipCentreX(double x0, double width);
  static constexpr double tipWidth = 176, height = 234;
};

// The chart card of the last `range` days, with hover and click selection.
class UsageChartView : public QWidget, public PaintedElements {
 public:
  explicit UsageChartView(int range = 14, QWidget* parent = nullptr);
  ~UsageChartView() override;
  // New data grows from the bars shown to the new ones along Motion.count
  // (at once under reduce motion); the same data again changes nothing.
  void setUsage(const kit::Usage& usage);
  double shownGigabytes(const UsageChartModel::Point& point) const;
  const UsageChartModel& content() const { return content_; }
  const kit::DailyUsage* selected() const;
  LocalState<std::optional<std::string>>& hovered() { return hovered_; }
  LocalState<std::optional<std::string>>& pinned() { return pinned_; }
  // The plot area inside the widget; bars are laid out in it.
  QRectF plotRect() const;
  std::optional<double> dayCentreX(const std::string& date) const;
  std::optional<std::string> dayAt(double x) const;
  std::function<kit::Date()> now;
  // The card's title, the chart as "Daily usage" and the tip of the selected day.
  std::vector<PaintedElement> accessibleElements() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  std::optional<QRectF> tipRect() const;
  int range_;
  kit::Usage usage_;
  UsageChartModel content_;
  LocalState<std::optional<std::string>> hovered_, pinned_;
  GrowingValues bars_;  // by point id
  int clockSub_ = 0;
};

// What the Usage page reads of the app's model.
class UsageModel {
 public:
  virtual ~UsageModel() = default;
  virtual const std::optional<kit::Account>& account() const = 0;
  virtual const std::optional<std::string>& accountUnavailable() const = 0;
  virtual const std::vector<kit::BlockedDay>& protection() const = 0;
  virtual void refreshProtection() = 0;
  virtual void refresh() = 0;  // "Try again" of the unavailable notice
  // Called after every change, while `owner` lives.
  void onChange(QObject* owner, std::function<void()> l) { listeners_.add(owner, std::move(l)); }

 protected:
  void changed() { listeners_.notify(); }

 private:
  ChangeListeners listeners_;
};

class UsageHeaderView : public QWidget {
 public:
  explicit UsageHeaderView(QWidget* parent = nullptr);
  // The first account after none shows its figures at once; a later one
  // counts from what is shown.
  void setAccount(const kit::Account& account);
  void clearAccount() { hasAccount_ = false; }
  const UsageFigures& figures() const { return figures_; }
  std::string usedText() const;
  std::string remainingText() const;
  std::string percentText() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  UsageFigures figures_;
  bool hasAccount_ = false;
  CountingText used_, left_, ring_;
  int clockSub_ = 0;

 public:
  ~UsageHeaderView() override;
};

class UsageView : public QWidget {
 public:
  static constexpr int kRefreshMs = 30000;
  explicit UsageView(UsageModel& model, QWidget* parent = nullptr);
  bool showsAccount() const { return header_->isVisible(); }
  UsageHeaderView& header() { return *header_; }
  UsageChartView& chart() { return *chart_; }
  ProtectionChartView& protection() { return *protection_; }
  void refresh();

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void place();
  UsageModel& model_;
  UsageHeaderView* header_;
  UsageChartView* chart_;
  ProtectionChartView* protection_;
  QTimer refreshTimer_;
};

}  // namespace tivane::ui
