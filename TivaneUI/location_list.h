#pragma once

// The connection page's right panel: the "Locations" heading with the test
// button, the Auto row and one row per offered location, and while connected
// a hint that choosing another row moves the connection. Clicks go to the
// model, which decides what they do to a running connection.

#include <optional>
#include <string>
#include <vector>

#include <QWidget>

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

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;

 private:
  struct Geometry {
    QRectF heading, testButton;
    std::vector<QRectF> rows;  // Auto first
    QRectF empty, hint;
    double total = 0;
  };
  Geometry layoutFor(double width) const;

  ConnectModel& model_;
  LocationListContent content_;
  double scroll_ = 0;
  int clockSub_ = 0;
};

}  // namespace tivane::ui
