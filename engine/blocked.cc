/*
 * Counts blocked names by reading the DNS answers that pass through the resolver outbound. At
 * set-up, countLookups builds the matchers if ad blocking is on and puts a countingResolver in
 * place of the "dns-out" handler. From then on each dispatched link gets an answerReader as its
 * writer, which hands every buffer to inspectAnswer and then passes the data on. inspectAnswer
 * picks a kind for the name and reports it to the counters, which drop repeats within a day. The
 * lists are shared without a lock because nothing changes them after they are built, while the
 * counters take a mutex.
 */
#include "engine/blocked.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "engine/geodata.h"
#include "engine/params.h"
#include "platform/dns/parser.h"
#include "platform/sync/sync.h"
#include "transport/link.h"

namespace tivane::engine {

namespace geodata = korrin::common::geodata;
namespace pdns = tivane::platform::dns;
using korrin::MakeError;

// ---- lists ----

namespace {

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// above 127 can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Sorts the rules by type into the containers that match() searches. Rules of an unknown type are
// left out without an error.
siteMatcher newSiteMatcher(std::span<const geodata::Domain> domains) {
  siteMatcher m;
  for (const geodata::Domain& d : domains) {
    switch (d.type()) {
      case geodata::Domain::Substr:
        m.keyword_.push_back(lower(d.value()));
        break;
      case geodata::Domain::RootDomain:
        m.suffix_.insert(lower(d.value()));
        break;
      case geodata::Domain::Full:
        m.full_.insert(lower(d.value()));
        break;
      case geodata::Domain::Regex: {
        RE2::Options options;
        options.set_log_errors(false);
        // The pattern is compiled as written, since lowering it would change its meaning: \S (no
        // space) would become \s (space).
        auto re = std::make_shared<const re2::RE2>(d.value(), options);
        if (re->ok()) m.pattern_.push_back(std::move(re));
        break;
      }
      default:
        break;
    }
  }
  return m;
}

// Tries the hash lookups first, then the scan over the keywords, and the regular expressions last,
// so a name found early skips the costlier steps.
bool siteMatcher::match(std::string_view name) const {
  if (full_.contains(std::string(name))) return true;
  if (!suffix_.empty()) {
    // Drops one label at a time from the left: "x.ads.example.com" is tried whole, then as
    // "ads.example.com", "example.com" and "com". Only whole labels are compared, so the rule
    // "example.com" does not match "badexample.com".
    std::string_view rest = name;
    for (;;) {
      if (suffix_.contains(std::string(rest))) return true;
      size_t dot = rest.find('.');
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  for (const std::string& k : keyword_) {
    if (name.find(k) != std::string_view::npos) return true;
  }
  for (const auto& re : pattern_) {
    // The expression may match anywhere in the name unless it carries its own anchors.
    if (RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *re)) return true;
  }
  return false;
}

char blockLists::kind(std::string_view name) const {
  if (trackers.match(name)) return 't';
  if (ads.match(name)) return 'a';
  return 0;
}

// ---- counters ----

namespace {

// The day follows the local time zone. tm_year counts from 1900 and tm_mon from 0, so 126, 0 and 5
// give "2026-01-05".
std::string localDay(WallTime now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  char day[32];  // room for any int, as g++ -O3 checks
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return day;
}

}  // namespace

void blockedCounters::countRefused(const std::string& name, char kind, WallTime now) {
  std::string day = localDay(now);
  // The kind is part of the key, so one name can count once as an ad and once more as malicious on
  // the same day.
  std::string key = std::string(1, kind) + " " + name;
  tivane::platform::sync::MutexLock lock(mu_);
  // Any change of day clears the keys, also when the clock is set back. The totals stay, because
  // only take() resets them.
  if (day != day_) {
    day_ = std::move(day);
    seen_.clear();
  }
  if (seen_.contains(key)) return;
  // The limit bounds the memory only; the count below goes up either way. Keys stored before the
  // set was full are still recognised above.
  if (seen_.size() < kMaxSeenKeys) seen_.insert(std::move(key));
  if (kind == 'a') {
    ++ads_;
  } else if (kind == 't') {
    ++trackers_;
  } else {
    // Any kind other than 'a' and 't' lands here, not just 'm'.
    ++malicious_;
  }
}

// Reading and zeroing happen under one lock, so a name counted at the same moment goes into this
// report or the next, never both or neither.
std::string blockedCounters::take() {
  tivane::platform::sync::MutexLock lock(mu_);
  std::string text = "ads=" + std::to_string(ads_) + " trackers=" + std::to_string(trackers_) +
                     " malicious=" + std::to_string(malicious_);
  ads_ = trackers_ = malicious_ = 0;
  return text;
}

blockedCounters& processBlockedCounters() {
  static blockedCounters counters;
  return counters;
}

std::string TakeBlocked() { return processBlockedCounters().take(); }

// ---- inspection ----

namespace {

// The question's name as text: lower case, without its trailing dot.
std::string questionName(const pdns::Name& name) {
  std::string text = lower(name.ToString());
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Data of another record type makes get_if return null, so the result is false.
bool isUnspecified(const pdns::RData& data) {
  const auto* a = std::get_if<pdns::AData>(&data);
  return a && a->address == std::array<uint8_t, 4>{0, 0, 0, 0};
}

}  // namespace

// Counts in one of two ways: a "no such name" answer counts if a list holds the name, and any
// other answer counts if one of its A records is 0.0.0.0. Anything that fails to parse ends the
// inspection without a count.
void inspectAnswer(std::span<const std::uint8_t> bytes, const blockLists* lists, WallTime now,
                   blockedCounters& counters) {
  std::optional<pdns::Parser> parser;
  // Over TCP the first two bytes give the length of the rest: 47 bytes starting with 0 and 45 fit.
  // Over UDP they are the message ID, which can equal that length by chance, so if this parse
  // fails the whole buffer is tried below.
  if (bytes.size() > 2 && ((size_t{bytes[0]} << 8) | bytes[1]) == bytes.size() - 2) {
    if (auto p = pdns::Parser::Start(bytes.subspan(2)); p.ok()) parser.emplace(std::move(*p));
  }
  if (!parser) {
    auto p = pdns::Parser::Start(bytes);
    if (!p.ok()) return;
    parser.emplace(std::move(*p));
  }
  if (!parser->header().response) return;
  auto question = parser->NextQuestion();
  // Only questions for A records count, so a client's parallel AAAA lookup of the same name adds
  // nothing.
  if (!question.ok() || question->type != pdns::Type::kA) return;
  const std::string name = questionName(question->name);
  if (parser->header().rcode == pdns::RCode::kNameError) {
    if (!lists) return;
    if (char kind = lists->kind(name)) counters.countRefused(name, kind, now);
    return;
  }
  // The parser goes through the sections in order, so the rest of the questions must be passed
  // before the first answer can be read.
  if (!parser->SkipSection(pdns::Section::kQuestion).ok()) return;
  for (;;) {
    auto header = parser->NextHeader(pdns::Section::kAnswer);
    if (!header.ok()) return;
    // Records such as a CNAME ahead of the address are stepped over, data included, to reach the
    // next header.
    if (header->type != pdns::Type::kA) {
      if (!parser->SkipData().ok()) return;
      continue;
    }
    auto data = parser->Data();
    if (!data.ok()) return;
    if (isUnspecified(*data)) {
      counters.countRefused(name, 'm', now);
      return;
    }
  }
}

// ---- the wrappers ----

answerReader::answerReader(std::shared_ptr<korrin::common::buf::Writer> writer,
                           std::shared_ptr<const blockLists> lists, korrin::common::clock::Clock& clock,
                           blockedCounters& counters)
    : writer_(std::move(writer)), lists_(std::move(lists)), clock_(clock), counters_(counters) {}

// The inspection comes first because the buffers are moved away by the write. Its outcome has no
// effect on what is written or returned.
error answerReader::WriteMultiBuffer(korrin::common::buf::MultiBuffer mb) {
  for (const auto& b : mb) {
    if (!b) continue;
    inspectAnswer(b->Bytes(), lists_.get(), clock_.WallNow(), counters_);
  }
  return writer_->WriteMultiBuffer(std::move(mb));
}

error answerReader::Close() {
  korrin::transport::CloseEnd(writer_.get());
  return nullptr;
}

void answerReader::Interrupt() { korrin::transport::InterruptEnd(writer_.get()); }

countingResolver::countingResolver(std::shared_ptr<korrin::features::outbound::Handler> handler,
                                   std::shared_ptr<const blockLists> lists, korrin::common::clock::Clock& clock,
                                   blockedCounters& counters)
    : handler_(std::move(handler)), lists_(std::move(lists)), clock_(clock), counters_(counters) {}

// Each link gets its own answerReader, while the lists, clock and counters are shared. The clock
// and counters are held by reference, so they must outlive the handler and its links.
void countingResolver::Dispatch(const korrin::Context& ctx, korrin::transport::Link link) {
  link.Writer = std::make_shared<answerReader>(std::move(link.Writer), lists_, clock_, counters_);
  handler_->Dispatch(ctx, std::move(link));
}

error countResolverAnswers(korrin::core::Instance& instance, std::shared_ptr<const blockLists> lists,
                           korrin::common::clock::Clock& clock, blockedCounters& counters) {
  auto manager = instance.GetFeature<korrin::features::outbound::Manager>();
  if (!manager) return MakeError("no outbound manager");
  auto handler = manager->GetHandler("dns-out");
  if (!handler) return MakeError("no resolver outbound");
  const korrin::Context background;
  // The wrapper reports the same tag as the handler it wraps, so the old entry is taken out before
  // the new one goes in. The local pointer keeps the old handler alive in between.
  if (error e = manager->RemoveHandler(background, "dns-out")) return e;
  return manager->AddHandler(background, std::make_shared<countingResolver>(handler, std::move(lists), clock, counters));
}

error countLookups(korrin::core::Instance& instance, const Params& params, korrin::common::clock::Clock& clock,
                   blockedCounters& counters) {
  auto manager = instance.GetFeature<korrin::features::outbound::Manager>();
  if (!manager) return MakeError("no outbound manager");
  // Checked before the lists are loaded, so an instance without a resolver fails before that work
  // is done.
  if (!manager->GetHandler("dns-out")) return MakeError("no resolver outbound");
  std::shared_ptr<blockLists> lists;
  if (params.BlockAds) {
    auto ads = adSites();
    if (!ads.ok()) return ads.err();
    auto trackers = trackerSites();
    if (!trackers.ok()) return trackers.err();
    // The order follows the fields of blockLists, ads and then trackers. Swapped, each list would
    // raise the other's counter.
    lists = std::make_shared<blockLists>(blockLists{newSiteMatcher(*ads), newSiteMatcher(*trackers)});
  }
  return countResolverAnswers(instance, std::move(lists), clock, counters);
}

// Uses the system clock and the process-wide counters, the ones TakeBlocked() empties.
error countLookups(const std::shared_ptr<korrin::core::Instance>& instance, const Params& params) {
  return countLookups(*instance, params, korrin::common::clock::System(), processBlockedCounters());
}

}  // namespace tivane::engine
