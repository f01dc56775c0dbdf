/*
 * Replaces the model and the speed source behind the views with objects a test controls through
 * public fields. Data goes in by assigning those fields and comes back as counters and recorded
 * arguments. An assignment tells no one: the test calls publish() or sample(), or refreshes the
 * view itself. Operations such as connect() leave the connection state as it is, so a test moves
 * the phase on by hand.
 */
#pragma once

// A model for the page tests: state set directly, derived values kept
// simple, and every operation counted.

#include <map>
#include <string>
#include <vector>

#include "TivaneUI/model/connect_model.h"
#include "TivaneUI/model/speed.h"

namespace tivane::ui::testing {

class FakeModel : public ConnectModel {
 public:
  ConnectState s;
  // Returned unchanged by the matching getters; empty means the model has nothing to show there.
  std::optional<std::string> exit, proxy, iface, autoText;
  bool switchOffer = false;
  bool canTest = true;
  // Keyed by method name. Reading an operation that was never called through [] gives 0, and adds
  // the entry.
  std::map<std::string, int> calls;
  // Ids in the order chosen, repeats included.
  std::vector<std::string> chosen;

  const ConnectState& state() const override { return s; }
  void publish() { changed(); }

  std::optional<kit::Location> selectedLocation() const override;
  // The argument is ignored: the same address is given for whatever is asked.
  std::optional<std::string> exitIp(const std::optional<std::string>&) const override {
    return exit;
  }
  std::optional<std::string> proxyNote() const override { return proxy; }
  bool showsSwitchToAuto() const override { return switchOffer; }
  std::optional<std::string> tunnelInterface() const override { return iface; }
  std::optional<std::string> autoDetail() const override { return autoText; }
  std::optional<kit::Latency> rowLatency(const kit::Location& l) const override;
  bool canTestLatency() const override { return canTest; }

  void connect() override { ++calls["connect"]; }
  void disconnect() override { ++calls["disconnect"]; }
  void switchToAuto() override { ++calls["switchToAuto"]; }
  void chooseAuto() override { ++calls["chooseAuto"]; }
  void chooseLocation(const std::string& id) override {
    ++calls["chooseLocation"];
    chosen.push_back(id);
  }
  void testLatency() override { ++calls["testLatency"]; }
  void refresh() override { ++calls["refresh"]; }
  void refreshProtection() override { ++calls["refreshProtection"]; }
  void latencyViewAppeared() override { ++calls["latencyViewAppeared"]; }
  void latencyViewDisappeared() override { ++calls["latencyViewDisappeared"]; }
  void connectViewAppeared() override { ++calls["connectViewAppeared"]; }
  void connectViewDisappeared() override { ++calls["connectViewDisappeared"]; }
  void setAppearance(AppearanceChoice c) override {
    ++calls["setAppearance"];
    appearance = c;
  }
  void setLanguage(const std::string& code) override {
    ++calls["setLanguage"];
    language = code;
  }
  // The last value passed to setAppearance(); empty until the first call.
  std::optional<AppearanceChoice> appearance;
  std::string language;
};

// An account offering the given locations (all supported).
kit::Account accountWith(std::vector<kit::Location> locations);
kit::Location location(std::string id, std::string name, std::string country, bool available,
                       bool probe, std::optional<double> lat = std::nullopt,
                       std::optional<double> lon = std::nullopt);

// Measures nothing: a test appends rates to h and then calls sample() to announce them.
class FakeSampler : public SpeedSource {
 public:
  SpeedHistory h;
  bool on = false;
  // Not symmetrical: each start() counts, even when already running, but a stop() counts only if
  // it ended a run.
  int starts = 0, stops = 0;
  std::function<std::optional<std::string>()> iface;
  const SpeedHistory& history() const override { return h; }
  // A new sample.
  void sample() { changed(); }
  void start(std::function<std::optional<std::string>()> i) override {
    on = true;
    ++starts;
    iface = std::move(i);
  }
  // The history and the closure are kept, so a test can still call iface after the stop.
  void stop() override {
    if (on) ++stops;
    on = false;
  }
  bool running() const override { return on; }
};

}  // namespace tivane::ui::testing
