/*
 * Turns connection, account and location state into plain values for display, with wording looked
 * up through L10n as it is derived. Functions such as StatusCard::of, Allowance::of and
 * LocationCard::of keep no state, so a change in the model shows only when they are called again
 * with new facts. Two classes do hold state: the router keeps one request and its listeners, and
 * the live-account watcher remembers whether it is watching. Both update that state before calling
 * out, so a callback that comes back in sees the new value.
 */
#include "TivaneMac/shell_model.h"

#include <algorithm>
#include <cmath>

#include "TivaneKit/l10n.h"
#include "TivaneUI/model/speed.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {

using kit::L10n;
using Phase = kit::ConnectionStatus::Phase;

std::string_view rawValue(Section s) {
  switch (s) {
    case Section::connection:
      return "connection";
    case Section::overview:
      return "overview";
    case Section::devices:
      return "devices";
    case Section::account:
      return "account";
  }
  return "connection";
}

// Searches through rawValue, so both directions share one table and a section needs a distinct
// text there to be found again.
std::optional<Section> sectionFromRaw(std::string_view text) {
  for (Section s : kAllSections) {
    if (rawValue(s) == text) return s;
  }
  return std::nullopt;
}

std::string_view titleKey(Section s) {
  switch (s) {
    case Section::connection:
      return "Connect (page)";
    case Section::overview:
      return "Usage";
    case Section::devices:
      return "Devices";
    case Section::account:
      return "Account";
  }
  return "";
}

std::string_view symbol(Section s) {
  switch (s) {
    case Section::connection:
      return "power";
    case Section::overview:
      return "chart.bar.xaxis";
    case Section::devices:
      return "laptopcomputer.and.iphone";
    case Section::account:
      return "person.crop.circle";
  }
  return "";
}

MainWindowRouter& MainWindowRouter::shared() {
  static MainWindowRouter router;
  return router;
}

void MainWindowRouter::setRequest(std::optional<Request> r) {
  request_ = std::move(r);
  // A listener may clear the request or unsubscribe while we deliver.
  auto copy = listeners_;
  // Delivery walks the copy, so a listener that subscribes or unsubscribes cannot invalidate the
  // loop or destroy the function being run.
  for (auto& entry : copy) {
    const uint64_t id = entry.first;
    // The id is checked against the live list, so a listener removed earlier in this round is
    // skipped. The member is passed rather than r: if a listener sets a newer request, the rest of
    // this round hears that one, not the old one.
    if (std::any_of(listeners_.begin(), listeners_.end(), [&](auto& e) { return e.first == id; }))
      entry.second(request_);
  }
}

uint64_t MainWindowRouter::subscribe(std::function<void(const std::optional<Request>&)> listener) {
  const uint64_t id = next_++;
  // Registered before the first call, so a request set from inside that call reaches this listener
  // too. The caller learns the id only after that call has returned.
  listeners_.emplace_back(id, listener);
  listener(request_);
  return id;
}

void MainWindowRouter::unsubscribe(uint64_t id) {
  std::erase_if(listeners_, [&](auto& e) { return e.first == id; });
}

// The wider text decides: widths 100.2 and 180.5 give 181 + 70 = 251. Rounding up keeps a
// fractional width from being cut, and a 300 wide e-mail gives 370, held to 340.
double SidebarWidth::of(double nameWidth, double emailWidth) {
  const double w = std::ceil(std::max(nameWidth, emailWidth)) + kChrome;
  return std::clamp(w, kLeast, kMost);
}

// The two limits meet at the narrowest sidebar, 210 + 610 = 820; the widest, 340, needs 950.
double SidebarWidth::windowLeast(double sidebar) { return std::max(820.0, sidebar + 610); }

void LiveAccountUpdates::sync() {
  // Scene activity counts only when the watcher follows it; otherwise being on screen is enough.
  const bool wanted = onScreen_ && (!follows_ || sceneActive_);
  if (wanted == watching_) return;
  // Stored before the callback, so a call back into the setters compares against the new state and
  // does not fire twice. The destructor also passes here, so the disappeared callback may run
  // during destruction.
  watching_ = wanted;
  if (wanted) {
    if (appeared_) appeared_();
  } else if (disappeared_) {
    disappeared_();
  }
}

PopoverLayout popoverLayout(kit::AppPhase phase, bool hasAccount,
                            const std::optional<std::string>& accountUnavailable) {
  switch (phase) {
    case kit::AppPhase::loading:
      return {PopoverArea::loading, false};
    case kit::AppPhase::signedOut:
      return {PopoverArea::signedOut, false};
    case kit::AppPhase::signedIn:
      break;
  }
  // A reason for a missing account matters only while there is none; an account already held keeps
  // the status card. With neither, the status card shows without the allowance.
  if (!hasAccount && accountUnavailable) return {PopoverArea::unavailable, false};
  return {PopoverArea::status, hasAccount};
}

StatusCard StatusCard::of(const StatusFacts& f) {
  StatusCard c;
  const auto& conn = f.connection;
  switch (conn.phase) {
    case Phase::disconnected:
      c.text = "Not connected";
      c.color = PopoverColor::white(0.6);
      c.symbol = "shield.slash.fill";
      break;
    case Phase::connecting:
      c.text = "Connecting…";
      c.color = PopoverColor::amber();
      c.symbol = "shield.lefthalf.filled";
      break;
    case Phase::connected:
      c.text = "Connected";
      c.color = PopoverColor::green();
      c.symbol = "lock.shield.fill";
      break;
    case Phase::disconnecting:
      c.text = "Disconnecting…";
      c.color = PopoverColor::amber();
      c.symbol = "shield.lefthalf.filled";
      break;
  }
  // Up to here the text is the English lookup key.
  c.text = L10n::tr(c.text);

  // The location in use wins over the selected one, which may differ.
  const std::optional<kit::Location> shown =
      f.connectedLocation ? f.connectedLocation : f.selectedLocation;
  // Worked out in every phase, but only the disconnected one uses it, for the note and to disable
  // Connect.
  if (!shown) {
    c.blocked =
        L10n::tr(f.locationsEmpty ? "No locations are available yet. Try again later or contact us."
                                  : "Choose a location to connect.");
  } else if (!shown->available) {
    c.blocked = L10n::tr("%@ is unavailable right now. Choose another location.",
                         std::vector<kit::FormatArg>{shown->displayName()});
  }

  const auto& message = conn.message();
  switch (conn.phase) {
    case Phase::disconnected:
      // The connection's own message outranks the blocked reason. After an error with an
      // unavailable location, the note shows the error and the button reads "Try again" but stays
      // disabled.
      if (message) {
        c.note = Note{*message, conn.isError};
      } else if (c.blocked) {
        c.note = Note{*c.blocked, false};
      }
      break;
    case Phase::connecting:
      // Never marked as an error while an attempt is still running, whatever the connection's flag
      // says.
      if (message) c.note = Note{*message, false};
      break;
    case Phase::connected:
      if (message) c.note = Note{*message, conn.isError};
      break;
    case Phase::disconnecting:
      break;
  }

  c.caption = L10n::tr(f.locationChosen ? "Selected location" : "Auto");
  c.captionVisible = shown.has_value();
  if (shown) c.flag = kit::Formatting::flag(shown->country);
  c.locationName = shown ? shown->displayName() : L10n::tr("No location selected");
  const bool connected = conn.phase == Phase::connected;
  c.latencyShown = connected && f.serverLatency && f.serverLatency->reachable;
  if (connected && conn.routingMode) {
    c.routingLine =
        L10n::tr(*conn.routingMode == kit::RoutingMode::smart ? "Smart Route on"
                                                              : "All traffic through VPN");
  }
  switch (conn.phase) {
    case Phase::disconnected:
      c.actionLabel = L10n::tr(conn.isError ? "Try again" : "Connect");
      c.action = Action::connect;
      c.actionEnabled = !c.blocked;
      break;
    case Phase::connecting:
      c.actionLabel = L10n::tr("Cancel");
      c.action = Action::cancel;
      c.actionEnabled = true;
      c.spinner = true;
      break;
    case Phase::connected:
      c.actionLabel = L10n::tr("Disconnect");
      c.action = Action::disconnect;
      c.actionEnabled = true;
      break;
    case Phase::disconnecting:
      c.actionLabel = L10n::tr("Disconnecting…");
      c.action = Action::none;
      c.actionEnabled = false;
      c.spinner = true;
      break;
  }
  c.glow = connected;
  c.switchOffer = f.showsSwitchToAuto;
  return c;
}

std::string Allowance::amount(double used, int64_t quota) {
  return kit::Formatting::allowance(static_cast<int64_t>(std::round(used)), quota);
}

Allowance Allowance::of(const kit::Account& account) {
  Allowance a;
  const auto& sub = account.subscription;
  a.trial = sub.status == "trial";
  const int64_t quota = sub.quotaBytes;
  // Without a quota of at least one byte the fraction stays 0, which also avoids dividing by zero.
  // Use beyond the quota is capped: 1500 of 1000 gives 1.0.
  if (quota >= 1) {
    a.usedFraction =
        std::min(1.0, static_cast<double>(account.usage.usedBytes) / static_cast<double>(quota));
  }
  const std::string locale = L10n::locale();
  if (a.trial) {
    // A trial ends at its expiry, or at the cycle's end if no expiry is set; with neither there is
    // no date line.
    auto end = sub.expiresAt ? sub.expiresAt : sub.cycleEnd;
    if (end)
      a.dateLine =
          L10n::tr("Ends %@", std::vector<kit::FormatArg>{kit::Formatting::date(end, locale)});
  } else if (sub.cycleEnd) {
    a.dateLine = L10n::tr("Resets %@",
                          std::vector<kit::FormatArg>{kit::Formatting::date(sub.cycleEnd, locale)});
  }
  return a;
}

double ThinMeter::shown(double fraction) {
  // Clamping would pass NaN through, since its comparisons are all false.
  if (std::isnan(fraction)) return 0;
  return std::clamp(fraction, 0.0, 1.0);
}

// Limits are inclusive: 0.75 is already amber and 0.9 red. NaN fails both tests and gets the blue.
QColor ThinMeter::color(double fraction) {
  if (fraction >= 0.9) return PopoverColor::red();
  if (fraction >= 0.75) return PopoverColor::amber();
  return Palette::tivaneBlue().q();
}

double ThinMeter::barWidth(double fraction, double width) {
  const double s = shown(fraction);
  if (s <= 0) return 0;
  // Keeps slight use visible: at width 200, 0.01 would be 2 and becomes 4, while 0.5 gives 100.
  return std::max(4.0, s * width);
}

LocationCard LocationCard::of(const kit::Location& l, const LocationFacts& f) {
  LocationCard c;
  // The connection's location outranks the stored selection, and no card is selected until a
  // location has been chosen.
  const std::optional<std::string> reference = f.current ? f.current : f.selectedId;
  c.selected = f.locationChosen && reference && *reference == l.id;
  c.connected = f.phase == Phase::connected && f.current == l.id;
  switch (f.phase) {
    case Phase::connected:
      c.usable = l.available;
      break;
    case Phase::disconnected:
      // While disconnected even an unavailable location can be picked; it is only dimmed, and
      // StatusCard::of then blocks connecting.
      c.usable = true;
      break;
    default:
      c.usable = false;
      break;
  }
  // A running test covers every card. Otherwise only the connected card measures while connected,
  // all do while disconnected, and none does in between.
  c.measuring = f.latencyTesting ||
                (f.phase == Phase::connected ? c.connected : f.phase == Phase::disconnected);
  c.measurable = l.probe.has_value() || c.connected;
  // The selected card stays enabled even in phases where no card is usable.
  c.enabled = c.usable || c.selected;
  // Checked in order: selected is always full, unusable 0.45, usable but unavailable 0.55. An
  // unselected card therefore drops to 0.45 during connecting, available or not.
  c.opacity = c.selected ? 1.0 : !c.usable ? 0.45 : l.available ? 1.0 : 0.55;
  if (f.phase == Phase::connected && !c.selected && l.available) {
    c.tooltip = L10n::tr("Connect to %@", std::vector<kit::FormatArg>{l.displayName()});
  }
  if (c.connected) {
    c.status = L10n::tr("Connected");
    c.dot = PopoverColor::green();
  } else if (l.available) {
    c.status = L10n::tr("Available");
    c.dot = PopoverColor::green();
    c.dot.setAlphaF(0.85f);
  } else {
    c.status = L10n::tr("Unavailable");
    c.dot = PopoverColor::white(0.35);
  }
  return c;
}

LocationsBody locationsBody(bool hasAccount, bool isRefreshing, size_t locations) {
  // Loading shows only before the first account arrives; a later refresh leaves the grid or the
  // empty text in place.
  if (!hasAccount && isRefreshing) return LocationsBody::loading;
  return locations > 0 ? LocationsBody::grid : LocationsBody::empty;
}

int locationColumns(size_t locations) {
  // No locations give 1 column, one gives 2, and two or more give 3.
  return static_cast<int>(std::min<size_t>(locations, 2)) + 1;
}

bool autoCardEnabled(Phase phase) {
  return phase != Phase::connecting && phase != Phase::disconnecting;
}

std::string emptyLocationsText(const std::optional<kit::Account>& account) {
  if (account && account->hasOnlyUnsupportedLocations()) {
    return L10n::tr("Update Tivane VPN when a new version is out.");
  }
  return L10n::tr("No locations are available yet. Try again later or contact us.");
}

std::string signedOutLine(const std::optional<std::string>& reason) {
  return reason ? *reason : L10n::tr("New accounts get 1 GB free for 7 days.");
}

TrayContent TrayContent::of(Phase phase, int64_t down, int64_t up) {
  TrayContent t;
  t.connected = phase == Phase::connected;
  // The speeds are ignored unless connected, so stale figures cannot reach the tooltip.
  if (!t.connected) {
    t.tooltip = "Tivane VPN";
    return t;
  }
  t.tooltip = "Tivane VPN, " + Speed::spoken(down, up);
  return t;
}

}  // namespace tivane::ui
