#pragma once

// The app's own reliability telemetry: short events and per-day counters, no
// content. Every free text that enters them passes ReliabilityToken::clean;
// every count saturates; times are whole seconds in UTC.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TivaneKit/date.h"
#include "TivaneKit/defaults_store.h"
#include "TivaneKit/error.h"
#include "TivaneKit/json_coding.h"
#include "TivaneKit/network_path.h"

namespace tivane::kit {

enum class ReliabilityOrigin { user, auto_ };
enum class ReliabilityStage { account, lease, helper, permission, tunnel, verify };
enum class DropReason {
  lease,
  engine,
  health,
  move,
  location_down,
  network,
  revoked,
  refused,
  other
};
enum class NetworkKind { wifi, cellular, ethernet, none, other };
enum class ReliabilityAnswer { accepted, refused, failed };

// The kind of a network path: none when it is not satisfied, else the kind
// of its interface types.
NetworkKind networkKind(const NetworkPath& path);
// The first Wi-Fi, cellular or wired Ethernet type in the list decides;
// none of them (or no types): other.
NetworkKind kind(const std::vector<NetworkPath::InterfaceType>& types);

std::string_view text(ReliabilityOrigin v);
std::string_view text(ReliabilityStage v);
std::string_view text(DropReason v);
std::string_view text(NetworkKind v);

void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, ReliabilityOrigin& out);
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, ReliabilityStage& out);
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, DropReason& out);
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, NetworkKind& out);
Json encodeValue(ReliabilityOrigin v, DateForm);
Json encodeValue(ReliabilityStage v, DateForm);
Json encodeValue(DropReason v, DateForm);
Json encodeValue(NetworkKind v, DateForm);

struct ReliabilityToken {
  // The text when it is a short, id-free token; else none.
  static std::optional<std::string> clean(const std::optional<std::string>& text);
};

struct ReliabilityClock {
  // One to three dot-separated parts of 1-6 ASCII digits, else "0".
  static std::string version(std::string_view text);
  // yyyy-MM-ddTHH:mm:ssZ of whole seconds since 1970.
  static std::string time(int64_t seconds);
  // The internet date-time form without fractions; none when it does not parse.
  static std::optional<int64_t> parseTime(std::string_view text);
  // yyyy-MM-dd, the UTC day.
  static std::string day(int64_t seconds);
};

// Whole seconds of an instant, floored and clamped into 64 bits.
int64_t wholeSeconds(Date d);

inline constexpr std::string_view kExpectedUTCTime = "Expected a UTC time";

// An event time as read: the internet date-time form, floored to whole seconds.
struct UtcTime {
  int64_t seconds = 0;
};
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, UtcTime& out);

struct ReliabilityEvent {
  enum class Kind {
    connectOk,
    connectFail,
    drop,
    recovered,
    gaveUp,
    disconnect,
    network,
    sleep,
    wake
  };
  static constexpr int64_t kMaxMs = 100000000;

  int64_t at = 0;
  Kind event = Kind::connectOk;
  std::optional<ReliabilityOrigin> origin;
  std::optional<ReliabilityStage> stage;
  std::optional<std::string> code;
  std::optional<DropReason> reason;
  std::optional<int64_t> ms;
  std::optional<std::string> location;
  std::optional<std::string> server;
  std::optional<NetworkKind> net;

  static ReliabilityEvent decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const ReliabilityEvent&, const ReliabilityEvent&) = default;
};

std::string_view text(ReliabilityEvent::Kind v);
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c,
                 ReliabilityEvent::Kind& out);
Json encodeValue(ReliabilityEvent::Kind v, DateForm);

using CountMap = std::map<std::string, int64_t>;
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, CountMap& out);
Json encodeValue(const CountMap& v, DateForm);

struct ReliabilityCounts {
  struct Origins {
    int64_t user = 0;
    int64_t auto_ = 0;
    static Origins decode(const ObjectReader& in);
    void encode(ObjectWriter& out) const;
    friend bool operator==(const Origins&, const Origins&) = default;
  };

  static const std::vector<int64_t>& connectEdges();
  static const std::vector<int64_t>& recoveryEdges();
  static constexpr size_t kMaxFailureKeys = 10;
  static constexpr int64_t kMaxCount = 10000;
  static constexpr int64_t kMaxConnectedSeconds = 86400;

  std::string day;
  std::string version;
  Origins attempts;
  Origins successes;
  std::vector<int64_t> connectMs;
  CountMap failures;
  CountMap drops;
  std::vector<int64_t> recoveries;
  int64_t gaveUp = 0;
  int64_t userDisconnects = 0;
  int64_t connectedSeconds = 0;

  ReliabilityCounts() = default;
  ReliabilityCounts(std::string day, std::string version);

  static int64_t bucket(int64_t value, const std::vector<int64_t>& edges);
  int64_t connectedMinutes() const;
  void attempt(ReliabilityOrigin origin, std::optional<int64_t> connectedIn);
  void failure(ReliabilityStage stage, const std::string& code);
  void drop(DropReason reason);
  void recovery(int64_t ms);
  // The lists have the lengths that the edge tables imply.
  bool hasCurrentBuckets() const;

  static ReliabilityCounts decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const ReliabilityCounts&, const ReliabilityCounts&) = default;
};

struct ReliabilityEntry {
  std::string day;
  std::string version;
  std::optional<bool> first;
  ReliabilityCounts::Origins attempts;
  ReliabilityCounts::Origins successes;
  std::vector<int64_t> connectMs;
  CountMap failures;
  CountMap drops;
  std::vector<int64_t> recoveries;
  int64_t gaveUp = 0;
  int64_t userDisconnects = 0;
  int64_t connectedMinutes = 0;

  ReliabilityEntry() = default;
  ReliabilityEntry(const ReliabilityCounts& c, std::optional<bool> first);

  static ReliabilityEntry decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const ReliabilityEntry&, const ReliabilityEntry&) = default;
};

struct ReliabilityBatch {
  static constexpr size_t kMaxEntries = 8;
  std::string batch;
  std::string platform;
  std::vector<ReliabilityEntry> entries;

  static ReliabilityBatch decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const ReliabilityBatch&, const ReliabilityBatch&) = default;
};

// How the service's answer to a batch settles it: a refusal is a 400, with
// or without the service's error body; anything else is a failure.
ReliabilityAnswer reliabilityAnswer(const TivaneError& error);

// A lower-case random UUID (8-4-4-4-12).
std::string randomUuid();

// Turns the app model's connection callbacks into events and day counters,
// kept in one document under "tivane.reliability". Main thread only: no
// locks, never suspends, and no entry point fails or throws.
class ReliabilityRecorder {
 public:
  static constexpr const char* kDefaultsKey = "tivane.reliability";
  static constexpr size_t kMaxEvents = 100;
  static constexpr int64_t kEventAge = 172800;
  static constexpr int64_t kSendInterval = 3600;
  static constexpr int64_t kKeepDays = 7;
  static constexpr size_t kMaxEntries = ReliabilityBatch::kMaxEntries;
  static constexpr size_t kMaxSent = 256;  // eight days of keys, with room for many versions

  struct Stored {
    std::vector<ReliabilityEvent> events;
    std::vector<ReliabilityCounts> counts;
    std::optional<ReliabilityCounts> today;
    std::optional<ReliabilityBatch> pending;
    std::vector<std::string> sent;
    std::optional<Date> lastSend;

    static Stored decode(const ObjectReader& in);
    void encode(ObjectWriter& out) const;
    friend bool operator==(const Stored&, const Stored&) = default;
  };

  struct Failure {
    ReliabilityStage stage = ReliabilityStage::account;
    std::string code;
    friend bool operator==(const Failure&, const Failure&) = default;
  };

  struct Link {
    enum class State { idle, attempt, dropped, connected };
    State state = State::idle;
    ReliabilityOrigin origin = ReliabilityOrigin::user;  // attempt only
    Date since;                                          // attempt and dropped
    std::optional<Failure> last;                         // attempt and dropped
    friend bool operator==(const Link&, const Link&) = default;
  };

  ReliabilityRecorder(DefaultsStore& defaults, std::function<Date()> now,
                      std::function<std::string()> version);

  bool sends = true;
  std::function<bool()> openAtLogin;
  // Batch ids; random UUIDs unless a test fixes them.
  std::function<std::string()> newBatchId = randomUuid;

  void attemptStarted(ReliabilityOrigin origin);
  void connected(const std::optional<std::string>& location,
                 const std::optional<std::string>& server);
  void failed(ReliabilityStage stage, const std::string& code,
              const std::optional<std::string>& location, const std::optional<std::string>& server);
  void gaveUp(std::optional<ReliabilityStage> stage, const std::string& code,
              const std::optional<std::string>& location);
  void dropped(DropReason reason, const std::string& code,
               const std::optional<std::string>& location, const std::optional<std::string>& server,
               bool final);
  void switchingLocation();
  void revoked();
  void userDisconnected();
  void sleep();
  void wake();
  void shutdown();
  void network(NetworkKind kind, std::optional<bool> ipv6);

  std::vector<ReliabilityEvent> recentEvents(size_t limit) const;
  ReliabilityEntry todayTotals();
  std::optional<bool> otherVpn() const;

  std::optional<ReliabilityBatch> batchDue(const std::string& platform);
  void answered(const std::string& batch, ReliabilityAnswer answer);

  std::string currentVersion() const { return version_ ? version_() : std::string(); }
  const Link& link() const { return link_; }
  const Stored& stored() const { return stored_; }
  std::optional<Date> connectedAt() const { return connectedAt_; }
  std::optional<NetworkKind> networkKind() const { return network_; }
  std::optional<bool> ipv6() const { return ipv6_; }

  // Never fails: a missing or unreadable document is the empty one.
  static Stored load(const std::optional<std::string>& data);

 private:
  using Change = std::function<void(ReliabilityCounts&)>;

  void save();
  void record(ReliabilityEvent e);
  ReliabilityEvent event(ReliabilityEvent::Kind kind, Date at) const;
  void count(Date on, const Change& change);
  void countConnectedTime(Date until);
  void prune(Date now);
  void stopClock();
  void up();
  void endDrop(const std::optional<std::string>& code, Date at);
  void endAttempt(ReliabilityOrigin origin, Date since, const Failure& f,
                  const std::optional<std::string>& location,
                  const std::optional<std::string>& server);
  void sleepCommon();
  static int64_t msSince(Date since, Date now);
  static std::string cleanCode(const std::string& code);

  DefaultsStore& defaults_;
  std::function<Date()> now_;
  std::function<std::string()> version_;
  Stored stored_;
  Link link_;
  std::optional<Date> countedUntil_;
  std::optional<Date> connectedAt_;
  bool asleep_ = false;
  std::optional<NetworkKind> network_;
  std::optional<bool> ipv6_;
};

}  // namespace tivane::kit
