#pragma once

// What the shell decides before anything is drawn: the main window's
// sections and router, the sidebar's width, the live-account watcher, and
// the popover's cards as plain values derived from the model's state. The
// widgets only paint these, so the tables of the tests cover the choices.
// Main thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <QColor>

#include "TivaneKit/account.h"
#include "TivaneKit/formatting.h"
#include "TivaneKit/model/connection_status.h"
#include "TivaneKit/model/sign_in_flow.h"

namespace tivane::ui {

// The four pages of the signed-in main window, in sidebar order.
enum class Section { connection, overview, devices, account };
inline constexpr std::array<Section, 4> kAllSections{Section::connection, Section::overview,
                                                     Section::devices, Section::account};
std::string_view rawValue(Section s);
// Exactly the four raw values; anything else, letter case included, is none.
std::optional<Section> sectionFromRaw(std::string_view text);
std::string_view titleKey(Section s);
std::string_view symbol(Section s);

// One pending request from the popover to the main window.
class MainWindowRouter {
 public:
  struct Request {
    std::variant<Section, kit::SignInFlow::Mode> value;
    friend bool operator==(const Request&, const Request&) = default;
    static Request section(Section s) { return {s}; }
    static Request signIn(kit::SignInFlow::Mode m) { return {m}; }
  };
  static MainWindowRouter& shared();

  const std::optional<Request>& request() const { return request_; }
  // A newer request replaces a pending one; every subscriber hears it.
  void setRequest(std::optional<Request> r);
  // Delivers the current value at once and then every change; the id ends it.
  uint64_t subscribe(std::function<void(const std::optional<Request>&)> listener);
  void unsubscribe(uint64_t id);

 private:
  std::optional<Request> request_;
  std::vector<std::pair<uint64_t, std::function<void(const std::optional<Request>&)>>> listeners_;
  uint64_t next_ = 1;
};

// The sidebar's width from the measured name and e-mail widths, and the
// window's least width from it.
struct SidebarWidth {
  static constexpr double kLeast = 210, kMost = 340, kChrome = 70;
  static double of(double nameWidth, double emailWidth);
  static double windowLeast(double sidebar);  // sidebar + 610, never below 820
};

// Turns a view's presence (and, for the main window, its scene being
// active) into exactly one appeared call and one matching disappeared call.
class LiveAccountUpdates {
 public:
  LiveAccountUpdates(bool followsScenePhase, std::function<void()> appeared,
                     std::function<void()> disappeared)
      : follows_(followsScenePhase),
        appeared_(std::move(appeared)),
        disappeared_(std::move(disappeared)) {}
  ~LiveAccountUpdates() { setOnScreen(false); }
  LiveAccountUpdates(const LiveAccountUpdates&) = delete;
  LiveAccountUpdates& operator=(const LiveAccountUpdates&) = delete;
  void setOnScreen(bool on) {
    onScreen_ = on;
    sync();
  }
  void setSceneActive(bool active) {
    sceneActive_ = active;
    sync();
  }
  bool watching() const { return watching_; }

 private:
  void sync();
  bool follows_;
  std::function<void()> appeared_, disappeared_;
  bool onScreen_ = false, sceneActive_ = true, watching_ = false;
};

// The popover's fixed signal colours.
struct PopoverColor {
  static QColor green() { return QColor::fromRgbF(0.36f, 0.84f, 0.53f); }
  static QColor red() { return QColor::fromRgbF(1.0f, 0.45f, 0.45f); }
  static QColor amber() { return QColor::fromRgbF(1.0f, 0.72f, 0.30f); }
  static QColor lightBlue() { return QColor::fromRgbF(0.66f, 0.75f, 1.0f); }
  static QColor white(double opacity) {
    return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity));
  }
};

// Which cards fill the popover's state area.
enum class PopoverArea { loading, signedOut, unavailable, status };
struct PopoverLayout {
  PopoverArea area = PopoverArea::loading;
  bool allowance = false;
  friend bool operator==(const PopoverLayout&, const PopoverLayout&) = default;
};
PopoverLayout popoverLayout(kit::AppPhase phase, bool hasAccount,
                            const std::optional<std::string>& accountUnavailable);

// The status card.
struct StatusFacts {
  kit::ConnectionStatus connection;
  std::optional<kit::Location> connectedLocation, selectedLocation;
  bool locationsEmpty = true;
  bool locationChosen = false;
  std::optional<kit::Latency> serverLatency;
  bool showsSwitchToAuto = false;
};
struct StatusCard {
  enum class Action { connect, cancel, disconnect, none };
  struct Note {
    std::string text;
    bool isError = false;
    friend bool operator==(const Note&, const Note&) = default;
  };
  std::string text;  // headline
  QColor color;
  std::string symbol;
  std::optional<std::string> blocked;
  std::optional<Note> note;
  std::string caption;
  bool captionVisible = false;
  std::optional<std::string> flag;
  std::string locationName;
  bool latencyShown = false;
  std::optional<std::string> routingLine;
  std::string actionLabel;
  Action action = Action::none;
  bool actionEnabled = false;
  bool spinner = false;
  bool glow = false;
  bool switchOffer = false;
  static StatusCard of(const StatusFacts& f);
};

// The allowance meter.
struct Allowance {
  bool trial = false;
  double usedFraction = 0;
  std::optional<std::string> dateLine;
  static Allowance of(const kit::Account& account);
  static std::string amount(double used, int64_t quota);
};
struct ThinMeter {
  static double shown(double fraction);                   // clamped to 0…1, NaN is 0
  static QColor color(double fraction);                   // from the unclamped value
  static double barWidth(double fraction, double width);  // 0, or at least 4
};

// The location grid.
struct LocationFacts {
  kit::ConnectionStatus::Phase phase = kit::ConnectionStatus::Phase::disconnected;
  std::optional<std::string> current;  // the connection's location id
  bool locationChosen = false;
  std::optional<std::string> selectedId;
  bool latencyTesting = false;
};
struct LocationCard {
  bool selected = false, connected = false, usable = false, measuring = false, measurable = false,
       enabled = false;
  double opacity = 1;
  std::string tooltip;
  // The status line: its word, translated, and its dot's colour.
  std::string status;
  QColor dot;
  static LocationCard of(const kit::Location& l, const LocationFacts& f);
};
enum class LocationsBody { loading, grid, empty };
LocationsBody locationsBody(bool hasAccount, bool isRefreshing, size_t locations);
int locationColumns(size_t locations);
bool autoCardEnabled(kit::ConnectionStatus::Phase phase);
std::string emptyLocationsText(const std::optional<kit::Account>& account);

// The signed-out card's line under its title: the reason verbatim, else the offer.
std::string signedOutLine(const std::optional<std::string>& reason);

// The menu-bar item: the plain mark unless connected, then the speed.
struct TrayContent {
  bool connected = false;
  std::string tooltip;
  static TrayContent of(kit::ConnectionStatus::Phase phase, int64_t down, int64_t up);
};

}  // namespace tivane::ui
