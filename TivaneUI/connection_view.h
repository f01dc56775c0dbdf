#pragma once

// The top of the connection page: the page itself, or, when the account
// could not be loaded, the card that says why with a "Try again" button.
// While shown it tells the model (latency and page view counts) and reads
// the blocked-site counters every 30 seconds.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QWidget>

#include "TivaneUI/kit/motion.h"
#include "TivaneUI/model/connect_model.h"
#include "TivaneUI/model/speed.h"

class QTimer;

namespace tivane::ui {

class ConnectPage;
class StyledButton;
class WindowPresence;

// What the cannot-load card reads of a page's model and calls on it.
struct AccountLoad {
  std::function<std::optional<std::string>()> unavailable;
  std::function<bool()> refreshing;
  std::function<void()> retry;
  static AccountLoad of(ConnectModel& model);
};

// The cannot-load card: the reason verbatim and a Try again button that is
// greyed out while a reload runs.
class AccountPending : public QWidget {
 public:
  explicit AccountPending(AccountLoad load, QWidget* parent = nullptr);
  void refresh();
  StyledButton& retryButton() { return *retry_; }
  bool showsError() const;
  // The card's whole height at this width, its outer margin included.
  int heightForWidth(int width) const override;
  bool hasHeightForWidth() const override { return true; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  AccountLoad load_;
  StyledButton* retry_;
};

class ConnectionView : public QWidget {
 public:
  static constexpr int kProtectionRefreshMs = 30000;
  ConnectionView(ConnectModel& model, SpeedSource& sampler, WindowPresence* presence,
                 QWidget* parent = nullptr);
  ~ConnectionView() override;
  bool showsPage() const;
  ConnectPage& page() { return *page_; }
  AccountPending& pending() { return *pending_; }
  bool refreshing() const;
  // A cross-fade between page and placeholder is running.
  bool fading() const { return fade_.has_value(); }
  // Ends a running cross-fade at once (what its last frame does).
  void finishFade();

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void modelChanged();
  void fadeStep(double now);
  ConnectModel& model_;
  ConnectPage* page_;
  AccountPending* pending_;
  std::unique_ptr<QTimer> protection_;
  bool shown_ = false;
  std::optional<bool> accountShown_;  // whether the account was there at the last change
  struct Fade {
    QWidget* in;
    QWidget* out;
    AnimatedValue progress;
  };
  std::optional<Fade> fade_;
  int clockSub_ = 0;
};

}  // namespace tivane::ui
