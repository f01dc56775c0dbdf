#pragma once

// The connection page's right panel: the "Locations" heading with the test
// button, the Auto row and one row per offered location, and while connected
// a hint that choosing another row moves the connection. Clicks go to the
// model, which decides what they do to a running connection.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "TivaneUI/kit/motion.h"
#include "TivaneUI/kit/painted_accessible.h"
#include "TivaneUI/model/connect_model.h"

namespace tivane::ui {

struct RowValues {
  bool selected = false;
  std::optional<kit::Latency> latency;
  bool measurable = false;
  bool measuring = false;
  bool choosable = false;
  double opacity = 1;
  // A latency follows the availability word on the status line.
  bool showsLatency = false;
};

struct LocationListContent {
  enum class Body { bareAuto, rows, empty };
  Body body = Body::bareAuto;
  bool autoSelected = false;
  std::optional<std::string> autoDetail;
  double autoOpacity = 1;
  bool autoClickable = false;
  std::vector<std::pair<kit::Location, RowValues>> rows;
  std::string emptyTitle, emptyText;
  bool hint = false;
  bool testEnabled = false;

  static LocationListContent make(const ConnectModel& m);
  static RowValues rowValues(const ConnectModel& m, const kit::Location& l);
};

class LocationList : public QWidget, public PaintedElements {
 public:
  explicit LocationList(ConnectModel& model, QWidget* parent = nullptr);
  ~LocationList() override;
  // A row shows the measuring shimmer: frames run while on screen.
  bool shimmering() const;
  const LocationListContent& content() const { return content_; }
  void refresh();
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;
  QSize sizeHint() const override { return {320, heightForWidth(320)}; }
  // Where each clickable row lies, Auto first: for tests and hit testing.
  std::vector<QRectF> rowRects() const;
  QRectF testButtonRect() const;
  std::vector<PaintedElement> accessibleElements() const override;
  double scrollOffset() const { return scroll_; }
  // The indicator's thumb while the content is taller than the panel.
  std::optional<QRectF> scrollIndicator() const;
  // Keyboard focus: 0 is the test button, then Auto, then each location.
  std::optional<size_t> focusedItem() const { return focused_; }
  // A row's opacity at time `t`, for the one entering; 1 once settled.
  double entering(const std::string& id, double t) const;
  // Rows that went away and are still fading out at time `t`.
  size_t leaving(double t) const;
  bool animating(double t) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void focusInEvent(QFocusEvent*) override;
  void focusOutEvent(QFocusEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  struct Geometry {
    QRectF heading, testButton;
    std::vector<QRectF> rows;  // Auto first
    QRectF empty, hint;
    double total = 0;
  };
  struct Leaving {
    kit::Location location;
    RowValues values;
    QRectF rect;  // in content coordinates
    AnimatedValue opacity{1};
  };
  Geometry layoutFor(double width) const;
  // A row as painted now: its laid-out place, shifted while it moves.
  QRectF shownRow(const Geometry& g, size_t i, double t) const;
  void paintRow(QPainter& p, const QRectF& r, bool isAuto, const kit::Location* loc,
                const RowValues* v, bool selected, double t) const;
  void clampScroll();
  void reveal(size_t item);
  void activate(size_t item);
  size_t itemCount() const;

  ConnectModel& model_;
  LocationListContent content_;
  double scroll_ = 0;
  std::optional<size_t> focused_;
  // Row motion when the list of ids changes: entering rows fade in, leaving
  // ones fade out where they were, the others slide from their old place.
  std::map<std::string, AnimatedValue> enter_, slide_;
  std::vector<Leaving> leaving_;
  int clockSub_ = 0;
};

}  // namespace tivane::ui
