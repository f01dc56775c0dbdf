/*
 * Turns reliability events, per-day counters and upload batches into JSON and back, and does the
 * counting and text cleaning in between. Enum values travel as names from the tables below, which
 * the text, encodeValue and decodeValue overloads share. ReliabilityCounts gathers one day's
 * attempts, failures, drops and recoveries. ReliabilityEntry copies such a day into the form that
 * a ReliabilityBatch carries, with connected time in minutes. Apart from the constant tables there
 * is no shared state, so the counters change only through the object they are called on.
 */
#include "TivaneKit/reliability.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

namespace tivane::kit {

namespace {

// The enumerator's numeric value is the index, with no bounds check, so v must be a declared
// enumerator and the table must be as long as its enum.
template <class E, size_t N>
std::string_view nameOf(E v, const std::array<std::string_view, N>& names) {
  return names[static_cast<size_t>(v)];
}

// The reverse of nameOf: a linear search whose index becomes the enumerator. The match is exact
// and case-sensitive, and out is written only on a match.
template <class E, size_t N>
void decodeName(const Json& j, const JsonPath& at, const std::array<std::string_view, N>& names,
                E& out) {
  if (!j.is_string()) failDecode(at, "expected a string");
  const auto& s = j.get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == s) {
      out = static_cast<E>(i);
      return;
    }
  }
  failDecode(at, "unknown value \"" + s + "\"");
}

// Each table must list its names in the declaration order of its enum. A swap would still compile
// but would change the meaning of stored and sent names in both directions. DropReason::move has
// value 3, for example, and so reads and writes as "move".
constexpr std::array<std::string_view, 2> kOrigins{"user", "auto"};
constexpr std::array<std::string_view, 6> kStages{"account",    "lease",  "helper",
                                                  "permission", "tunnel", "verify"};
constexpr std::array<std::string_view, 9> kReasons{
    "lease", "engine", "health", "move", "location_down", "network", "revoked", "refused", "other"};
constexpr std::array<std::string_view, 5> kKinds{"wifi", "cellular", "ethernet", "none", "other"};
constexpr std::array<std::string_view, 9> kEvents{"connect_ok", "connect_fail", "drop",
                                                  "recovered",  "gave_up",      "disconnect",
                                                  "network",    "sleep",        "wake"};

// Written as plain ranges, so the result does not depend on the locale and a negative char is
// simply not a digit.
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Hex runs separated by dashes, matched at `pos`: the UUID shape is {8,4,4,4,12},
// the dashed hardware address {2,2,2,2,2,2}.
bool shapeAt(std::string_view s, size_t pos, std::initializer_list<size_t> runs) {
  bool firstRun = true;
  for (size_t n : runs) {
    if (!firstRun) {
      if (pos >= s.size() || s[pos] != '-') return false;
      ++pos;
    }
    firstRun = false;
    for (size_t i = 0; i < n; ++i, ++pos) {
      if (pos >= s.size() || !isHex(s[pos])) return false;
    }
  }
  return true;
}

// Tries every start position, so an id buried in longer text is found too: "gw-aa-bb-cc-dd-ee-ff"
// matches the hardware address shape at index 3. No boundary is required around the match.
bool holdsIdShape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (shapeAt(s, i, {8, 4, 4, 4, 12}) || shapeAt(s, i, {2, 2, 2, 2, 2, 2})) return true;
  }
  return false;
}

bool isAllowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Stops at kMaxCount: 9999 becomes 10000 and 10000 stays there. A larger value that was read from
// JSON drops to the cap at its next increment.
int64_t saturatedIncrement(int64_t v) { return std::min(v + 1, ReliabilityCounts::kMaxCount); }

// Converting a NaN or out-of-range double to an integer is undefined in C++, so these cases are
// settled before the cast.
int64_t clampToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // The comparison is strict because -2^63 itself is a valid int64_t, unlike +2^63 above.
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

void decodeValue(const Json& j, const JsonPath& at, const DecodeContext&, UtcTime& out) {
  if (!j.is_string()) failDecode(at, "expected a string");
  auto t = ReliabilityClock::parseTime(j.get_ref<const std::string&>());
  if (!t) failDecode(at, std::string(kExpectedUTCTime));
  out.seconds = *t;
}

// Floors rather than truncates, so instants before 1970 also round toward the past: -0.5 becomes
// -1, not 0.
int64_t wholeSeconds(Date d) { return clampToInt64(std::floor(d.seconds)); }

std::string_view text(ReliabilityOrigin v) { return nameOf(v, kOrigins); }
std::string_view text(ReliabilityStage v) { return nameOf(v, kStages); }
std::string_view text(DropReason v) { return nameOf(v, kReasons); }
// The satisfied check comes first, so interface types listed on an unsatisfied path are ignored.
NetworkKind networkKind(const NetworkPath& path) {
  return path.satisfied ? kind(path.interfaces) : NetworkKind::none;
}

// List order decides, not a ranking of the types: cellular before wifi gives cellular. Unmatched
// types are skipped, so they hide no later match.
NetworkKind kind(const std::vector<NetworkPath::InterfaceType>& types) {
  using T = NetworkPath::InterfaceType;
  for (T t : types) {
    if (t == T::wifi) return NetworkKind::wifi;
    if (t == T::cellular) return NetworkKind::cellular;
    if (t == T::wiredEthernet) return NetworkKind::ethernet;
  }
  return NetworkKind::other;
}

std::string_view text(NetworkKind v) { return nameOf(v, kKinds); }
std::string_view text(ReliabilityEvent::Kind v) { return nameOf(v, kEvents); }

void decodeValue(const Json& j, const JsonPath& at, const DecodeContext&, ReliabilityOrigin& out) {
  decodeName(j, at, kOrigins, out);
}
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext&, ReliabilityStage& out) {
  decodeName(j, at, kStages, out);
}
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext&, DropReason& out) {
  decodeName(j, at, kReasons, out);
}
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext&, NetworkKind& out) {
  decodeName(j, at, kKinds, out);
}
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext&,
                 ReliabilityEvent::Kind& out) {
  decodeName(j, at, kEvents, out);
}
Json encodeValue(ReliabilityOrigin v, DateForm) { return std::string(text(v)); }
Json encodeValue(ReliabilityStage v, DateForm) { return std::string(text(v)); }
Json encodeValue(DropReason v, DateForm) { return std::string(text(v)); }
Json encodeValue(NetworkKind v, DateForm) { return std::string(text(v)); }
Json encodeValue(ReliabilityEvent::Kind v, DateForm) { return std::string(text(v)); }

// Replaces whatever out held. Each value is decoded under a path that links the key to its parent,
// so a bad count can be reported by its key.
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, CountMap& out) {
  if (!j.is_object()) failDecode(at, "expected an object");
  out.clear();
  for (const auto& [k, v] : j.items()) {
    JsonPath here{&at, k};
    int64_t n = 0;
    decodeValue(v, here, c, n);
    out.emplace(k, n);
  }
}

Json encodeValue(const CountMap& v, DateForm) {
  // Starts from an explicit object so that an empty map is written as {}, which the decoder above
  // accepts; it rejects anything that is not an object.
  Json o = Json::object();
  for (const auto& [k, n] : v) o[k] = n;
  return o;
}

// --- cleaner and formats --------------------------------------------------

std::optional<std::string> ReliabilityToken::clean(const std::optional<std::string>& text) {
  // The checks below only accept or reject. A text that passes is returned unchanged, never
  // trimmed or shortened.
  if (!text) return std::nullopt;
  const std::string& s = *text;
  // Every allowed character is ASCII, so bytes and scalars count alike for
  // every text that can pass.
  if (s.empty() || s.size() > 60) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), isAllowed)) return std::nullopt;
  // Dashes and hex digits are allowed characters, so ids pass the character check and need this
  // separate test.
  if (holdsIdShape(s)) return std::nullopt;
  // Long text with even one digit is refused, which catches undashed ids such as 32 hex digits in
  // a row. "de-fra-01" has 9 characters and passes, and so does a 25-letter word without digits.
  if (s.size() >= 20 &&
      std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return s;
}

std::string ReliabilityClock::version(std::string_view text) {
  size_t parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (++parts > 3) return "0";
    if (part.empty() || part.size() > 6) return "0";
    for (char c : part) {
      if (c < '0' || c > '9') return "0";
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::string(text);
}

std::string ReliabilityClock::time(int64_t seconds) {
  // Division rounds toward zero in C++, so negative seconds need a hand-made floor to keep rem
  // within 0 to 86399. For -1, days is -1 and rem is 86399, which prints as 23:59:59 on
  // 1969-12-31.
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t rem = seconds - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<long long>(y), m, d, static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  return buf;
}

// Accepts what time() writes, so event times survive a round trip through JSON.
std::optional<int64_t> ReliabilityClock::parseTime(std::string_view text) {
  // The internet date-time form takes no fractional seconds.
  if (text.find('.') != std::string_view::npos) return std::nullopt;
  auto d = parseISO8601(text);
  if (!d) return std::nullopt;
  return wholeSeconds(*d);
}

std::string ReliabilityClock::day(int64_t seconds) {
  return formatDay(Date{static_cast<double>(seconds)});
}

// --- records --------------------------------------------------------------

ReliabilityEvent ReliabilityEvent::decode(const ObjectReader& in) {
  ReliabilityEvent e;
  e.at = in.required<UtcTime>("at").seconds;
  e.event = in.required<Kind>("event");
  e.origin = in.optional<ReliabilityOrigin>("origin");
  e.stage = in.optional<ReliabilityStage>("stage");
  e.code = in.optional<std::string>("code");
  // An unusable code is replaced rather than removed, so the event still shows that it had one. An
  // unusable location or server below becomes absent instead.
  if (e.code && !ReliabilityToken::clean(e.code)) e.code = "other";
  e.reason = in.optional<DropReason>("reason");
  e.ms = in.optional<int64_t>("ms");
  // Out-of-range durations are pulled to the nearest bound instead of failing the event: -5
  // becomes 0.
  if (e.ms) e.ms = std::clamp<int64_t>(*e.ms, 0, kMaxMs);
  e.location = ReliabilityToken::clean(in.optional<std::string>("location"));
  e.server = ReliabilityToken::clean(in.optional<std::string>("server"));
  e.net = in.optional<NetworkKind>("net");
  return e;
}

void ReliabilityEvent::encode(ObjectWriter& out) const {
  out.put("at", ReliabilityClock::time(at));
  out.put("event", event);
  out.put("origin", origin);
  out.put("stage", stage);
  out.put("code", code);
  out.put("reason", reason);
  out.put("ms", ms);
  out.put("location", location);
  out.put("server", server);
  out.put("net", net);
}

// The values are placed by position, so their order must follow the fields user and auto_. The
// JSON key is "auto"; the field has an underscore because auto is a C++ keyword.
ReliabilityCounts::Origins ReliabilityCounts::Origins::decode(const ObjectReader& in) {
  return {in.required<int64_t>("user"), in.required<int64_t>("auto")};
}

void ReliabilityCounts::Origins::encode(ObjectWriter& out) const {
  out.put("user", user);
  out.put("auto", auto_);
}

// Upper bounds in milliseconds, from 1000 to 30000, built once on first use. They must stay
// ascending because bucket() takes the first edge that is large enough.
const std::vector<int64_t>& ReliabilityCounts::connectEdges() {
  static const std::vector<int64_t> edges = [] {
    std::vector<int64_t> v;
    for (int64_t s : {1, 2, 3, 4, 6, 8, 12, 20, 30}) v.push_back(s * 1000);
    return v;
  }();
  return edges;
}

// Upper bounds in milliseconds: 5 s, 15 s, 1 min, 5 min and 30 min. Changing the number of edges
// here or in connectEdges() makes hasCurrentBuckets() false for counters stored with the old
// lengths.
const std::vector<int64_t>& ReliabilityCounts::recoveryEdges() {
  static const std::vector<int64_t> edges{5000, 15000, 60000, 300000, 1800000};
  return edges;
}

// Each list gets one slot more than its edges, for values above the last edge: 10 connect and 6
// recovery buckets. The default constructor leaves both lists empty, so such an object takes no
// bucket counts until they are filled.
ReliabilityCounts::ReliabilityCounts(std::string d, std::string v)
    : day(std::move(d)),
      version(std::move(v)),
      connectMs(connectEdges().size() + 1, 0),
      recoveries(recoveryEdges().size() + 1, 0) {}

// Edges are inclusive upper bounds. With connectEdges(), 1000 falls in bucket 0, 1001 in bucket 1
// and 30001 in bucket 9. The result can equal edges.size(), so the list it indexes needs that
// extra slot.
int64_t ReliabilityCounts::bucket(int64_t value, const std::vector<int64_t>& edges) {
  for (size_t i = 0; i < edges.size(); ++i) {
    if (edges[i] >= value) return static_cast<int64_t>(i);
  }
  return static_cast<int64_t>(edges.size());
}

// Drops the unfinished minute, so 119 seconds give 1, and caps the result at the 1440 minutes of a
// day.
int64_t ReliabilityCounts::connectedMinutes() const {
  return std::min<int64_t>(connectedSeconds / 60, 1440);
}

// decode() takes lists of any length, so this must hold before a bucket index is used on them;
// otherwise the index could run past the end.
bool ReliabilityCounts::hasCurrentBuckets() const {
  return connectMs.size() == connectEdges().size() + 1 &&
         recoveries.size() == recoveryEdges().size() + 1;
}

// connectedIn is the connect time in milliseconds, or none for an attempt that did not succeed. A
// success therefore counts in both attempts and successes.
void ReliabilityCounts::attempt(ReliabilityOrigin origin, std::optional<int64_t> connectedIn) {
  auto& a = origin == ReliabilityOrigin::user ? attempts.user : attempts.auto_;
  a = saturatedIncrement(a);
  if (!connectedIn) return;
  auto& s = origin == ReliabilityOrigin::user ? successes.user : successes.auto_;
  s = saturatedIncrement(s);
  // With lists of another length only the histogram step is skipped, so the sum of connectMs can
  // be lower than the successes.
  if (!hasCurrentBuckets()) return;
  auto& b = connectMs[static_cast<size_t>(bucket(*connectedIn, connectEdges()))];
  b = saturatedIncrement(b);
}

// Counts under "stage:code", such as "tunnel:timeout", with "other" for a code that does not pass
// clean().
void ReliabilityCounts::failure(ReliabilityStage stage, const std::string& code) {
  static const std::string kOther = "other:other";
  std::string key =
      std::string(text(stage)) + ":" + ReliabilityToken::clean(code).value_or("other");
  if (!failures.count(key)) {
    // A new key may not take the last slot unless "other:other" already exists. With 9 keys and no
    // "other:other", the next new key is counted there and makes it the tenth; with 10 keys every
    // new one lands there. A map filled only through this method thus never exceeds
    // kMaxFailureKeys.
    bool room = failures.size() < kMaxFailureKeys - 1 ||
                (failures.size() == kMaxFailureKeys - 1 && failures.count(kOther));
    if (!room) key = kOther;
  }
  auto& v = failures[key];
  v = saturatedIncrement(v);
}

// Keys come from the fixed DropReason names, so this map needs no limit like the one for failures.
// A missing key starts at zero.
void ReliabilityCounts::drop(DropReason reason) {
  auto& v = drops[std::string(text(reason))];
  v = saturatedIncrement(v);
}

void ReliabilityCounts::recovery(int64_t ms) {
  if (!hasCurrentBuckets()) return;
  auto& b = recoveries[static_cast<size_t>(bucket(ms, recoveryEdges()))];
  b = saturatedIncrement(b);
}

// Every key is required, but list lengths and count ranges are taken as they come;
// hasCurrentBuckets() guards later bucket updates.
ReliabilityCounts ReliabilityCounts::decode(const ObjectReader& in) {
  ReliabilityCounts c;
  c.day = in.required<std::string>("day");
  c.version = in.required<std::string>("version");
  c.attempts = in.required<Origins>("attempts");
  c.successes = in.required<Origins>("successes");
  c.connectMs = in.required<std::vector<int64_t>>("connectMs");
  c.failures = in.required<CountMap>("failures");
  c.drops = in.required<CountMap>("drops");
  c.recoveries = in.required<std::vector<int64_t>>("recoveries");
  c.gaveUp = in.required<int64_t>("gaveUp");
  c.userDisconnects = in.required<int64_t>("userDisconnects");
  c.connectedSeconds = in.required<int64_t>("connectedSeconds");
  return c;
}

void ReliabilityCounts::encode(ObjectWriter& out) const {
  out.put("day", day);
  out.put("version", version);
  out.put("attempts", attempts);
  out.put("successes", successes);
  out.put("connectMs", connectMs);
  out.put("failures", failures);
  out.put("drops", drops);
  out.put("recoveries", recoveries);
  out.put("gaveUp", gaveUp);
  out.put("userDisconnects", userDisconnects);
  out.put("connectedSeconds", connectedSeconds);
}

// Copies the counters and turns connectedSeconds into capped whole minutes, so the entry is a
// snapshot that later counting does not change.
ReliabilityEntry::ReliabilityEntry(const ReliabilityCounts& c, std::optional<bool> f)
    : day(c.day),
      version(c.version),
      first(f),
      attempts(c.attempts),
      successes(c.successes),
      connectMs(c.connectMs),
      failures(c.failures),
      drops(c.drops),
      recoveries(c.recoveries),
      gaveUp(c.gaveUp),
      userDisconnects(c.userDisconnects),
      connectedMinutes(c.connectedMinutes()) {}

ReliabilityEntry ReliabilityEntry::decode(const ObjectReader& in) {
  ReliabilityEntry e;
  e.day = in.required<std::string>("day");
  e.version = in.required<std::string>("version");
  e.first = in.optional<bool>("first");
  e.attempts = in.required<ReliabilityCounts::Origins>("attempts");
  e.successes = in.required<ReliabilityCounts::Origins>("successes");
  e.connectMs = in.required<std::vector<int64_t>>("connectMs");
  e.failures = in.required<CountMap>("failures");
  e.drops = in.required<CountMap>("drops");
  e.recoveries = in.required<std::vector<int64_t>>("recoveries");
  e.gaveUp = in.required<int64_t>("gaveUp");
  e.userDisconnects = in.required<int64_t>("userDisconnects");
  e.connectedMinutes = in.required<int64_t>("connectedMinutes");
  return e;
}

void ReliabilityEntry::encode(ObjectWriter& out) const {
  out.put("day", day);
  out.put("version", version);
  out.put("first", first);
  out.put("attempts", attempts);
  out.put("successes", successes);
  out.put("connectMs", connectMs);
  out.put("failures", failures);
  out.put("drops", drops);
  out.put("recoveries", recoveries);
  out.put("gaveUp", gaveUp);
  out.put("userDisconnects", userDisconnects);
  out.put("connectedMinutes", connectedMinutes);
}

// The order must match the declaration of the fields: batch and platform are both strings, so a
// swap would compile unnoticed.
ReliabilityBatch ReliabilityBatch::decode(const ObjectReader& in) {
  return {in.required<std::string>("batch"), in.required<std::string>("platform"),
          in.required<std::vector<ReliabilityEntry>>("entries")};
}

void ReliabilityBatch::encode(ObjectWriter& out) const {
  out.put("batch", batch);
  out.put("platform", platform);
  out.put("entries", entries);
}

// Never returns accepted, since it is given only errors. The status counts only for api and http
// errors.
ReliabilityAnswer reliabilityAnswer(const TivaneError& error) {
  bool serviceOrHttp =
      error.kind() == TivaneError::Kind::api || error.kind() == TivaneError::Kind::http;
  return serviceOrHttp && error.status() == 400 ? ReliabilityAnswer::refused
                                                : ReliabilityAnswer::failed;
}

std::string randomUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // A batch id need only be unique on this device.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Sets the fixed bits of a version 4 UUID: the high half of byte 6 becomes 4, so 0xab turns into
  // 0x4b, and the top two bits of byte 8 become 10, so 0xff turns into 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // Holds 32 hex digits, 4 dashes and the terminating null.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

}  // namespace tivane::kit
