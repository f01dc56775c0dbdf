/*
 * Declares a plain value type assembled from small nested sections, each with its own encode and a
 * static decode for reading it back. The version number, the time text and the app section are
 * always present, while the other sections are optional and can be absent. fitted leaves its
 * object unchanged and returns a copy, so a sender that needs the size bound has to encode that
 * copy. A new field has to be handled in both encode and decode of its section; the defaulted
 * comparisons pick it up by themselves.
 */
#pragma once

// The small JSON snapshot that every feedback message carries: versions,
// settings, connection state, network, recent reliability events and today's
// counters. Ids pass the telemetry token cleaner; the encoding is held to
// maxBytes by dropping the oldest events.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TivaneKit/date.h"
#include "TivaneKit/formatting.h"
#include "TivaneKit/reliability.h"

namespace tivane::kit {

struct OSVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

struct SupportReport {
  static constexpr size_t kMaxBytes = 16384;
  static constexpr size_t kMaxEvents = 60;
  static constexpr size_t kMaxLatency = 10;
  static constexpr int64_t kMaxLatencyMs = 60000;

  struct App {
    std::string version;
    std::optional<std::string> build;
    void encode(ObjectWriter& out) const;
    static App decode(const ObjectReader& in);
    friend bool operator==(const App&, const App&) = default;
  };
  struct System {
    std::optional<std::string> version;
    std::optional<std::string> arch;
    void encode(ObjectWriter& out) const;
    static System decode(const ObjectReader& in);
    friend bool operator==(const System&, const System&) = default;
  };
  // The fields are optional so that a setting that was not reported stays distinct from one that
  // is off: an empty blockAds does not compare equal to a blockAds holding false.
  struct Settings {
    std::optional<std::string> location;
    std::optional<bool> blockAds;
    std::optional<std::string> language;
    std::optional<bool> openAtLogin;
    std::optional<std::string> helper;
    std::optional<bool> systemProxy;
    std::optional<bool> otherVpn;
    void encode(ObjectWriter& out) const;
    static Settings decode(const ObjectReader& in);
    friend bool operator==(const Settings&, const Settings&) = default;
  };
  struct Latency {
    std::string location;
    int64_t ms = 0;
    void encode(ObjectWriter& out) const;
    static Latency decode(const ObjectReader& in);
    friend bool operator==(const Latency&, const Latency&) = default;
  };
  struct State {
    std::optional<std::string> phase;
    std::optional<std::string> location;
    std::optional<std::string> server;
    std::optional<int64_t> connectedSec;
    std::optional<std::string> health;
    std::optional<int64_t> healthAgoSec;
    std::optional<std::string> lastError;
    std::optional<int64_t> renewOk;
    std::optional<int64_t> renewFailed;
    // An absent list and an empty list are different values and compare unequal.
    std::optional<std::vector<Latency>> latency;
    void encode(ObjectWriter& out) const;
    static State decode(const ObjectReader& in);
    friend bool operator==(const State&, const State&) = default;
  };
  struct Network {
    // A default Network has no kind and is offline; ipv6 has three states, since empty differs
    // from false.
    NetworkKind type = NetworkKind::none;
    bool online = false;
    std::optional<bool> ipv6;
    void encode(ObjectWriter& out) const;
    static Network decode(const ObjectReader& in);
    friend bool operator==(const Network&, const Network&) = default;
  };

  int64_t v = 1;
  std::string at;
  App app;
  std::optional<System> os;
  std::optional<Settings> settings;
  std::optional<State> state;
  std::optional<Network> network;
  std::optional<std::vector<ReliabilityEvent>> events;
  std::optional<ReliabilityEntry> counters;

  SupportReport() = default;
  SupportReport(Date at, const std::string& version, const std::optional<std::string>& build);

  static std::string systemVersion(const OSVersion& v);
  // Inside this struct the bare name Latency means the nested pair of location and ms, so the
  // input map has to say kit::Latency to reach the namespace's own type.
  static std::optional<std::vector<Latency>> latency(
      const std::map<std::string, kit::Latency>& values);
  // A copy that encodes to at most kMaxBytes, or has no events left.
  SupportReport fitted() const;

  void encode(ObjectWriter& out) const;
  // Read back only by tests; the service is the one reader.
  static SupportReport decode(const ObjectReader& in);
  friend bool operator==(const SupportReport&, const SupportReport&) = default;
};

}  // namespace tivane::kit
