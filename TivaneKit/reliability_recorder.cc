/*
 * Tracks how connections fare and turns the results into batches for sending. Reports from callers
 * move `link_` between idle, attempt, connected and dropped, and a transition may append an event,
 * add to the counts of a day and version, or do both. Connected time is added in slices from
 * `countedUntil_`, so the clock has to be stopped before the link leaves connected. What survives
 * a restart lives in `stored_`, which save() prunes and hands to the defaults store. batchDue()
 * moves counts into the single pending batch, and answered() settles that batch.
 */
#include <algorithm>
#include <cmath>
#include <memory>

#include "TivaneKit/reliability.h"

namespace tivane::kit {

using State = ReliabilityRecorder::Link::State;
using Kind = ReliabilityEvent::Kind;

// --- the stored document ---------------------------------------------------

ReliabilityRecorder::Stored ReliabilityRecorder::Stored::decode(const ObjectReader& in) {
  Stored s;
  s.events = in.required<std::vector<ReliabilityEvent>>("events");
  s.counts = in.required<std::vector<ReliabilityCounts>>("counts");
  s.today = in.optional<ReliabilityCounts>("today");
  s.pending = in.optional<ReliabilityBatch>("pending");
  s.sent = in.required<std::vector<std::string>>("sent");
  // The number is kept relative to kReferenceOffset; encode() subtracts the same offset, so the
  // two must change together.
  if (auto last = in.optional<double>("lastSend"))
    s.lastSend = Date{*last + Date::kReferenceOffset};
  return s;
}

void ReliabilityRecorder::Stored::encode(ObjectWriter& out) const {
  out.put("events", events);
  out.put("counts", counts);
  out.put("today", today);
  out.put("pending", pending);
  out.put("sent", sent);
  if (lastSend) out.put("lastSend", lastSend->seconds - Date::kReferenceOffset);
}

ReliabilityRecorder::Stored ReliabilityRecorder::load(const std::optional<std::string>& data) {
  Stored s;
  if (!data) return s;
  try {
    s = decodeJson<Stored>(*data);
  } catch (const std::exception&) {
    // A document that cannot be decoded is dropped whole, and recording starts from an empty one.
    return Stored{};
  }
  // Rows failing the bucket test go one by one, so the rest of the document is kept. `today` is a
  // separate copy and needs its own test.
  std::erase_if(s.counts, [](const ReliabilityCounts& c) { return !c.hasCurrentBuckets(); });
  if (s.today && !s.today->hasCurrentBuckets()) s.today.reset();
  return s;
}

ReliabilityRecorder::ReliabilityRecorder(DefaultsStore& defaults, std::function<Date()> now,
                                         std::function<std::string()> version)
    : defaults_(defaults), now_(std::move(now)), version_(std::move(version)) {
  stored_ = load(defaults_.data(kDefaultsKey));
}

// --- private steps ------------------------------------------------------------

void ReliabilityRecorder::save() {
  prune(now_());
  // A copy is cheap; encoding a hundred events is not, so the store may
  // do it off the caller's loop.
  auto doc = std::make_shared<const Stored>(stored_);
  // The lambda owns its copy of the document, so `stored_` may change before the encoding runs.
  defaults_.setLater(kDefaultsKey, [doc]() -> std::optional<std::string> {
    try {
      return encodeJson(*doc);
    } catch (const std::exception&) {
      return std::nullopt;  // keep going with the in-memory document
    }
  });
}

void ReliabilityRecorder::record(ReliabilityEvent e) {
  stored_.events.push_back(std::move(e));
  // Events are only ever appended, so the oldest are at the front and are the ones to go.
  if (stored_.events.size() > kMaxEvents) {
    stored_.events.erase(
        stored_.events.begin(),
        stored_.events.begin() + static_cast<ptrdiff_t>(stored_.events.size() - kMaxEvents));
  }
}

ReliabilityEvent ReliabilityRecorder::event(Kind kind, Date at) const {
  ReliabilityEvent e;
  e.at = wholeSeconds(at);
  e.event = kind;
  return e;
}

std::string ReliabilityRecorder::cleanCode(const std::string& code) {
  return ReliabilityToken::clean(code).value_or("other");
}

int64_t ReliabilityRecorder::msSince(Date since, Date now) {
  double d = (now - since) * 1000.0;
  // Written as a negated test so that a clock set back and a NaN both give 0. A span of 1.2346 s
  // gives 1234.6 and is rounded to 1235.
  if (!(d > 0)) return 0;
  // Capped before rounding, so the conversion always fits.
  return std::llround(std::min(d, static_cast<double>(ReliabilityEvent::kMaxMs)));
}

// Applies `change` to the row of that day and version, and usually a second time to `today`. The
// callback must therefore only modify the counts it is given and have no other effect.
void ReliabilityRecorder::count(Date on, const Change& change) {
  std::string day = ReliabilityClock::day(wholeSeconds(on));
  std::string version = ReliabilityClock::version(currentVersion());
  auto it = std::find_if(
      stored_.counts.begin(), stored_.counts.end(),
      [&](const ReliabilityCounts& c) { return c.day == day && c.version == version; });
  if (it != stored_.counts.end()) {
    change(*it);
  } else {
    ReliabilityCounts fresh(day, version);
    change(fresh);
    stored_.counts.push_back(std::move(fresh));
  }
  // `today` is kept apart from the rows because batchDue() takes rows away, while the day's totals
  // must stay. It is replaced for a new version or a later day; with the same version, an earlier
  // day leaves it alone and is counted only in its row.
  if (!stored_.today || stored_.today->version != version || stored_.today->day < day) {
    stored_.today = ReliabilityCounts(day, version);
  }
  if (stored_.today->day == day) change(*stored_.today);
}

void ReliabilityRecorder::countConnectedTime(Date until) {
  if (!countedUntil_) return;
  int64_t start = wholeSeconds(*countedUntil_);
  int64_t end = wholeSeconds(until);
  // `countedUntil_` stays put here, so frequent calls within one second do not lose time.
  if (end == start) return;
  // The clock was set back: nothing is counted, and counting resumes from the new time.
  if (end < start) {
    countedUntil_ = until;
    return;
  }
  countedUntil_ = Date{static_cast<double>(end)};
  while (start < end) {
    // Division rounds toward zero, so a negative time that is not a whole day needs one less: -1
    // gives day -1, whose boundary is 0.
    int64_t day = start / 86400 - (start % 86400 < 0 ? 1 : 0);
    int64_t boundary = (day + 1) * 86400;  // the next UTC midnight
    int64_t stop = std::min(boundary, end);
    // A span over midnight is split between days: from 86390 to 86410, 10 seconds go to the first
    // day and 10 to the next.
    int64_t s = stop - start;
    count(Date{static_cast<double>(start)}, [s](ReliabilityCounts& c) {
      c.connectedSeconds =
          std::min(c.connectedSeconds + s, ReliabilityCounts::kMaxConnectedSeconds);
    });
    start = stop;
  }
}

void ReliabilityRecorder::prune(Date now) {
  int64_t n = wholeSeconds(now);
  std::erase_if(stored_.events, [n](const ReliabilityEvent& e) { return e.at < n - kEventAge; });
  // Days are compared as text here and below, which relies on day() giving strings that sort by
  // date.
  std::string cut = ReliabilityClock::day(n - kKeepDays * 86400);
  std::erase_if(stored_.counts, [&](const ReliabilityCounts& c) { return c.day < cut; });
  if (stored_.pending) {
    std::erase_if(stored_.pending->entries, [&](const ReliabilityEntry& e) { return e.day < cut; });
    // An empty batch is removed, as it would otherwise keep batchDue() from building a new one.
    if (stored_.pending->entries.empty()) stored_.pending.reset();
  }
  // Sent keys are kept a day longer than the counts, so a row that can still be sent still finds
  // its key. A key is the day plus a suffix, so one from the cut day itself sorts after `cut8` and
  // stays.
  std::string cut8 = ReliabilityClock::day(n - (kKeepDays + 1) * 86400);
  std::erase_if(stored_.sent, [&](const std::string& k) { return k < cut8; });
  if (stored_.sent.size() > kMaxSent) {
    stored_.sent.erase(
        stored_.sent.begin(),
        stored_.sent.begin() + static_cast<ptrdiff_t>(stored_.sent.size() - kMaxSent));
  }
}

// Must run while `countedUntil_` is still set: the time up to now is counted first, then the clock
// is cleared.
void ReliabilityRecorder::stopClock() {
  countConnectedTime(now_());
  countedUntil_.reset();
  connectedAt_.reset();
}

// Starts the connected clock afresh; callers record the event that led here beforehand, as `link_`
// is overwritten.
void ReliabilityRecorder::up() {
  Date n = now_();
  link_ = Link{State::connected};
  countedUntil_ = n;
  connectedAt_ = n;
  save();
}

// Closes an open drop as given up and returns the link to idle; in any other state it does
// nothing. Without a code, that of the last failure seen during the drop is used, and if there was
// none the event has no code. Saving is left to the caller.
void ReliabilityRecorder::endDrop(const std::optional<std::string>& code, Date at) {
  if (link_.state != State::dropped) return;
  ReliabilityEvent e = event(Kind::gaveUp, at);
  if (code) {
    e.code = cleanCode(*code);
  } else if (link_.last) {
    e.code = cleanCode(link_.last->code);
  }
  record(std::move(e));
  count(at, [](ReliabilityCounts& c) {
    c.gaveUp = std::min(c.gaveUp + 1, ReliabilityCounts::kMaxCount);
  });
  link_ = Link{};
}

// Records and counts a failed attempt but neither resets `link_` nor saves; both callers do that
// next.
void ReliabilityRecorder::endAttempt(ReliabilityOrigin origin, Date since, const Failure& f,
                                     const std::optional<std::string>& location,
                                     const std::optional<std::string>& server) {
  Date n = now_();
  ReliabilityEvent e = event(Kind::connectFail, n);
  e.origin = origin;
  e.stage = f.stage;
  e.code = cleanCode(f.code);
  e.ms = msSince(since, n);
  e.location = ReliabilityToken::clean(location);
  e.server = ReliabilityToken::clean(server);
  record(std::move(e));
  count(n, [&](ReliabilityCounts& c) {
    // No duration is passed, in contrast to connected(), which hands over the milliseconds of a
    // successful attempt.
    c.attempt(origin, std::nullopt);
    c.failure(f.stage, f.code);
  });
}

void ReliabilityRecorder::sleepCommon() {
  link_ = Link{};
  asleep_ = true;
  record(event(Kind::sleep, now_()));
  save();
}

// --- entry points -----------------------------------------------------------

void ReliabilityRecorder::attemptStarted(ReliabilityOrigin o2) {
  Date n = now_();
  // Built before the switch but assigned after it, because endDrop() resets `link_` on the way.
  Link next{State::attempt, o2, n, std::nullopt};
  switch (link_.state) {
    case State::idle:
      break;
    case State::attempt:
      // Automatic retries count as one attempt, so the first start time stands and the duration
      // covers them all. If either side is the user's, the new attempt replaces the old one
      // without an event.
      if (o2 == ReliabilityOrigin::auto_ && link_.origin == ReliabilityOrigin::auto_) return;
      break;
    case State::dropped:
      // An automatic attempt during a drop is part of the recovery, so the drop stays open. One by
      // the user ends it as given up.
      if (o2 == ReliabilityOrigin::auto_) return;
      endDrop(std::nullopt, n);
      break;
    case State::connected:
      stopClock();
      break;
  }
  link_ = next;
  save();
}

void ReliabilityRecorder::connected(const std::optional<std::string>& location,
                                    const std::optional<std::string>& server) {
  Date n = now_();
  switch (link_.state) {
    // With no attempt known there is nothing to measure, so the link just goes up without an
    // event.
    case State::idle:
      break;
    case State::attempt: {
      ReliabilityEvent e = event(Kind::connectOk, n);
      e.origin = link_.origin;
      int64_t ms = msSince(link_.since, n);
      e.ms = ms;
      e.location = ReliabilityToken::clean(location);
      e.server = ReliabilityToken::clean(server);
      record(std::move(e));
      ReliabilityOrigin o = link_.origin;
      count(n, [o, ms](ReliabilityCounts& c) { c.attempt(o, ms); });
      break;
    }
    case State::dropped: {
      ReliabilityEvent e = event(Kind::recovered, n);
      // `since` is the moment of the drop, so this is the whole outage, including failed retries.
      int64_t ms = msSince(link_.since, n);
      e.ms = ms;
      e.location = ReliabilityToken::clean(location);
      e.server = ReliabilityToken::clean(server);
      record(std::move(e));
      count(n, [ms](ReliabilityCounts& c) { c.recovery(ms); });
      break;
    }
    case State::connected:
      // A repeated report must not reach up(), which would restart the clock and lose the
      // uncounted time.
      return;
  }
  up();
}

void ReliabilityRecorder::failed(ReliabilityStage stage, const std::string& code,
                                 const std::optional<std::string>& location,
                                 const std::optional<std::string>& server) {
  Failure f{stage, cleanCode(code)};
  if (link_.state == State::attempt) {
    // A failure ends a user's attempt at once. An automatic one may be retried, so its failure is
    // only remembered, and the attempt stays open until connected(), gaveUp() or another
    // transition closes it.
    if (link_.origin == ReliabilityOrigin::user) {
      endAttempt(ReliabilityOrigin::user, link_.since, f, location, server);
      link_ = Link{};
      save();
    } else {
      link_.last = f;
    }
  } else if (link_.state == State::dropped) {
    link_.last = f;
  }
}

void ReliabilityRecorder::gaveUp(std::optional<ReliabilityStage> stage, const std::string& code,
                                 const std::optional<std::string>& location) {
  std::string c = cleanCode(code);
  if (link_.state == State::attempt) {
    // The stage is the caller's if given, else that of the last failure if its code is the same,
    // else account. Both codes have been through cleanCode(), so they compare alike.
    ReliabilityStage s = ReliabilityStage::account;
    if (stage) {
      s = *stage;
    } else if (link_.last && link_.last->code == c) {
      s = link_.last->stage;
    }
    endAttempt(link_.origin, link_.since, Failure{s, c}, location, std::nullopt);
    link_ = Link{};
    save();
  } else if (link_.state == State::dropped) {
    endDrop(c, now_());
    save();
  }
}

void ReliabilityRecorder::dropped(DropReason reason, const std::string& code,
                                  const std::optional<std::string>& location,
                                  const std::optional<std::string>& server, bool final) {
  // Only a connected link can drop, so repeated reports of one loss count once.
  if (link_.state != State::connected) return;
  Date n = now_();
  // Comes before the link changes, so the connected time up to the drop is counted.
  stopClock();
  std::string c = cleanCode(code);
  ReliabilityEvent e = event(Kind::drop, n);
  e.code = c;
  e.reason = reason;
  e.location = ReliabilityToken::clean(location);
  e.server = ReliabilityToken::clean(server);
  record(std::move(e));
  count(n, [reason](ReliabilityCounts& rc) { rc.drop(reason); });
  // `since` is what a later recovery is measured from. The origin is a filler; the transitions
  // here read it only for attempts.
  link_ = Link{State::dropped, ReliabilityOrigin::user, n, std::nullopt};
  // A final drop leaves two events with the same time, the drop and the giving up, and the link
  // ends idle.
  if (final) endDrop(c, n);
  save();
}

void ReliabilityRecorder::switchingLocation() {
  // A change of location is neither a drop nor a disconnect: the time is counted, and the next
  // attempt starts from idle.
  if (link_.state != State::connected) return;
  stopClock();
  link_ = Link{};
  save();
}

void ReliabilityRecorder::revoked() {
  static const std::string kRevoked = "DEVICE_REVOKED";
  switch (link_.state) {
    case State::idle:
      return;
    case State::attempt:
    case State::dropped:
      // With no stage given, gaveUp() picks one for an open attempt; for an open drop the stage
      // plays no part.
      gaveUp(std::nullopt, kRevoked, std::nullopt);
      return;
    case State::connected:
      dropped(DropReason::revoked, kRevoked, std::nullopt, std::nullopt, true);
      return;
  }
}

void ReliabilityRecorder::userDisconnected() {
  auto countDisconnect = [this] {
    Date n = now_();
    record(event(Kind::disconnect, n));
    count(n, [](ReliabilityCounts& c) {
      c.userDisconnects = std::min(c.userDisconnects + 1, ReliabilityCounts::kMaxCount);
    });
  };
  switch (link_.state) {
    case State::idle:
      return;
    case State::attempt:
      // An attempt the user cancels leaves no event and no count, neither as a failure nor as a
      // disconnect.
      break;
    case State::dropped:
      // The drop is closed by the disconnect alone and is not counted as given up.
      countDisconnect();
      break;
    case State::connected:
      stopClock();
      countDisconnect();
      break;
  }
  link_ = Link{};
  save();
}

void ReliabilityRecorder::sleep() {
  switch (link_.state) {
    case State::idle:
    case State::attempt:
      // An attempt cut short by sleep is forgotten rather than counted as a failure.
      break;
    case State::dropped:
      endDrop(std::nullopt, now_());
      break;
    case State::connected:
      stopClock();
      break;
  }
  sleepCommon();
}

void ReliabilityRecorder::wake() {
  // A wake is recorded only after a sleep, so the two events stay paired when wake reports repeat.
  if (!asleep_) return;
  asleep_ = false;
  record(event(Kind::wake, now_()));
  save();
}

void ReliabilityRecorder::shutdown() {
  // endDrop() leaves the link idle, so the next test cannot match as well. An open attempt is
  // discarded uncounted.
  if (link_.state == State::dropped) endDrop(std::nullopt, now_());
  if (link_.state == State::connected) stopClock();
  link_ = Link{};
  save();
}

void ReliabilityRecorder::network(NetworkKind kind, std::optional<bool> ipv6) {
  // Updated before the early return, since IPv6 can change while the kind of network stays the
  // same; that alone makes no event.
  ipv6_ = ipv6;
  if (network_ == kind) return;
  network_ = kind;
  ReliabilityEvent e = event(Kind::network, now_());
  e.net = kind;
  record(std::move(e));
  save();
}

// --- queries ----------------------------------------------------------------

std::vector<ReliabilityEvent> ReliabilityRecorder::recentEvents(size_t limit) const {
  int64_t n = wholeSeconds(now_());
  std::vector<ReliabilityEvent> out;
  // This method is const and cannot prune, so it filters by age itself; the limit then keeps the
  // newest events.
  for (const auto& e : stored_.events) {
    if (e.at >= n - kEventAge) out.push_back(e);
  }
  if (out.size() > limit)
    out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(out.size() - limit));
  return out;
}

ReliabilityEntry ReliabilityRecorder::todayTotals() {
  Date n = now_();
  // Adds the running connection's time first, so the totals are current to this moment.
  countConnectedTime(n);
  save();
  std::string day = ReliabilityClock::day(wholeSeconds(n));
  std::string version = ReliabilityClock::version(currentVersion());
  // After midnight or an update `today` may still hold the old day or version, in which case zero
  // totals are returned.
  if (stored_.today && stored_.today->day == day && stored_.today->version == version) {
    return ReliabilityEntry(*stored_.today, std::nullopt);
  }
  return ReliabilityEntry(ReliabilityCounts(day, version), std::nullopt);
}

std::optional<bool> ReliabilityRecorder::otherVpn() const {
  // The newest attempt result decides: a success gives false, a failure with this code true, any
  // other failure no answer. Other events are passed over.
  for (auto it = stored_.events.rbegin(); it != stored_.events.rend(); ++it) {
    if (it->event == Kind::connectOk) return false;
    if (it->event == Kind::connectFail) {
      if (it->code == "other_vpn") return true;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// --- batches ----------------------------------------------------------------

namespace {

// Seconds below a minute do not count as activity, so a carried remainder alone does not cause a
// batch.
bool showsActivity(const ReliabilityCounts& c) {
  auto nonZero = [](const std::vector<int64_t>& v) {
    return std::any_of(v.begin(), v.end(), [](int64_t x) { return x != 0; });
  };
  return c.attempts.user || c.attempts.auto_ || c.successes.user || c.successes.auto_ ||
         nonZero(c.connectMs) || nonZero(c.recoveries) || !c.failures.empty() || !c.drops.empty() ||
         c.gaveUp || c.userDisconnects || c.connectedSeconds >= 60;
}

std::string sentKey(const std::string& day, const std::string& version) {
  return day + " " + version;
}

}  // namespace

std::optional<ReliabilityBatch> ReliabilityRecorder::batchDue(const std::string& platform) {
  Date n = now_();
  // A last send in the future, after the clock was set back, does not block sending.
  if (stored_.lastSend && *stored_.lastSend <= n && n - *stored_.lastSend < kSendInterval)
    return std::nullopt;
  // Counting comes before the rows are read, so a connection still up is included.
  countConnectedTime(n);
  prune(n);
  if (stored_.pending) {
    // An unanswered batch goes out again under its old id before any new one is built; newer
    // counts wait in their rows.
    stored_.lastSend = n;
    save();
    return stored_.pending;
  }
  std::vector<ReliabilityCounts> candidates;
  for (const auto& c : stored_.counts) {
    if (showsActivity(c)) candidates.push_back(c);
  }
  if (candidates.empty()) {
    // `lastSend` is left alone, so the next call looks again without waiting out the interval.
    save();
    return std::nullopt;
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ReliabilityCounts& a, const ReliabilityCounts& b) {
                     return a.day != b.day ? a.day < b.day : a.version < b.version;
                   });
  // Sorted oldest first, so the rows cut here are the newest; they stay in `stored_.counts` for a
  // later batch.
  if (candidates.size() > kMaxEntries) candidates.resize(kMaxEntries);

  ReliabilityBatch batch;
  batch.platform = platform;
  for (const auto& r : candidates) {
    std::string key = sentKey(r.day, r.version);
    // True until a batch with this day and version has been accepted, so later parts of the same
    // day are marked as not first.
    bool first = std::find(stored_.sent.begin(), stored_.sent.end(), key) == stored_.sent.end();
    ReliabilityEntry entry(r, first);
    std::erase_if(stored_.counts, [&](const ReliabilityCounts& c) {
      return c.day == r.day && c.version == r.version;
    });
    // Seconds short of a whole minute wait for the next batch.
    int64_t rest = r.connectedSeconds - 60 * entry.connectedMinutes;
    // If 150 seconds became 2 minutes in the entry, a fresh row carries the other 30. Only seconds
    // are carried, as the other counts left with the entry.
    if (rest >= 1) {
      ReliabilityCounts carry(r.day, r.version);
      carry.connectedSeconds = rest;
      stored_.counts.push_back(std::move(carry));
    }
    batch.entries.push_back(std::move(entry));
  }
  batch.batch = newBatchId();
  // The rows were removed and the batch added in the same document, so one save stores both
  // changes together.
  stored_.pending = std::move(batch);
  stored_.lastSend = n;
  save();
  return stored_.pending;
}

void ReliabilityRecorder::answered(const std::string& batch, ReliabilityAnswer answer) {
  // An answer to a batch that is no longer pending is ignored.
  if (!stored_.pending || stored_.pending->batch != batch) return;
  switch (answer) {
    case ReliabilityAnswer::accepted:
      for (const auto& e : stored_.pending->entries) {
        std::string key = sentKey(e.day, e.version);
        if (std::find(stored_.sent.begin(), stored_.sent.end(), key) == stored_.sent.end()) {
          stored_.sent.push_back(std::move(key));
        }
      }
      stored_.pending.reset();
      save();
      return;
    case ReliabilityAnswer::refused:
      // The counts of a refused batch are gone for good, and its keys are not marked as sent.
      stored_.pending.reset();
      save();
      return;
    case ReliabilityAnswer::failed:
      // The batch stays pending, and batchDue() offers it again once the interval has passed.
      return;
  }
}

}  // namespace tivane::kit
