/*
 * Probes the selected outbounds over HTTP on a background thread and keeps the latest status of
 * each. Start launches the loop, which selects tags, drops the statuses of tags no longer
 * selected, probes and then pauses; Close signals done_ and joins it. Each probe dials through the
 * outbound it tests, and its result is stored by updateStatusForResult. statusLock guards the
 * statuses that GetObservation copies, while done_mu_ guards the start and stop flags; neither is
 * held during a probe.
 */
#include "app/observatory/observatory.h"

#include <algorithm>
#include <cstdio>

#include "common/errors/errors.h"
#include "common/net/destination.h"
#include "common/protocol/http/client.h"
#include "common/utils/browser_header.h"
#include "core/core.h"
#include "transport/internet/tls/conn.h"

namespace korrin::app::observatory {

namespace errors = common::errors;
namespace http = common::protocol::http;
namespace net = common::net;
namespace session = common::session;

namespace {

constexpr auto kDefaultInterval = std::chrono::seconds(10);
constexpr auto kProbeTimeout = std::chrono::seconds(5);

const bool kRegistered = common::RegisterCreator<Config>(
    [](const Context& ctx, const Config& c) { return Observer::New(ctx, c); });

// Formats the selectors for the log, for example "[proxy direct]" for two of them.
std::string Selectors(const Config& c) {
  std::string s = "[";
  for (int i = 0; i < c.subject_selector_size(); ++i) {
    if (i) s += " ";
    s += c.subject_selector(i);
  }
  return s + "]";
}

std::int64_t UnixSeconds(common::clock::Clock& clk) {
  return std::chrono::duration_cast<std::chrono::seconds>(clk.WallNow().time_since_epoch()).count();
}

}  // namespace

void LinkConfig() { (void)kRegistered; }

void errorCollector::SubmitError(const error& e) {
  tivane::platform::sync::MutexLock lk(mu_);
  auto wrapped = errors::New("underlying connection error")->Base(e);
  if (!report_) {
    report_ = wrapped;
  } else {
    report_->Base(wrapped);  // the first wrapper stays, holding the latest
  }
}

error errorCollector::UnderlyingError() const {
  tivane::platform::sync::MutexLock lk(mu_);
  // The result is non-null even when nothing was reported, so probe can log it without a check.
  if (!report_) return errors::New("failed to produce report");
  return report_;
}

Result<std::shared_ptr<Observer>> Observer::New(const Context& ctx, const Config& config,
                                                common::clock::Clock& clk) {
  std::shared_ptr<Observer> o(new Observer(ctx, config, clk));
  // The callback holds a weak reference, so a pending feature request does not keep the observer
  // alive; if the observer is gone by then, the features are dropped.
  std::weak_ptr<Observer> weak = o;
  error e = core::RequireFeatures<features::outbound::Manager, features::routing::Dispatcher>(
      ctx, [weak](std::shared_ptr<features::outbound::Manager> m,
                  std::shared_ptr<features::routing::Dispatcher> d) {
        if (auto self = weak.lock()) {
          self->ohm_ = std::move(m);
          self->dispatcher_ = std::move(d);
        }
      });
  if (e) return errors::New("Cannot get depended features")->Base(e);
  return o;
}

Observer::~Observer() { (void)Close(); }

error Observer::Start() {
  // Without selectors no thread is made and started_ stays false, so Close has nothing to do.
  if (config_.subject_selector_size() == 0) return nullptr;
  tivane::platform::sync::MutexLock lk(done_mu_);
  if (started_) return nullptr;
  started_ = true;
  // Assigned while done_mu_ is held. The new thread's first call to finished waits for that mutex,
  // so the loop does no work before Start is done. Since started_ is not reset, a closed observer
  // cannot be started again.
  loop_ = std::jthread([this] { background(); });
  return nullptr;
}

error Observer::Close() {
  {
    tivane::platform::sync::MutexLock lk(done_mu_);
    if (!started_) return nullptr;
    // Set under the mutex that sleep waits with, so the signal cannot fall between sleep's check
    // of done_ and its wait.
    done_ = true;
  }
  done_cv_.notify_all();
  // Joined without done_mu_, which the loop needs in order to see done_ and finish. The id check
  // keeps the loop's own thread from joining itself.
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
  return nullptr;
}

bool Observer::finished() const {
  tivane::platform::sync::MutexLock lk(done_mu_);
  return done_;
}

// Waits for the clock's timer or for Close, whichever comes first. A timer from clk_ is used in
// place of a timed wait, so the pause follows the injected clock.
bool Observer::sleep(common::clock::Duration d) {
  // Read and set under done_mu_; a local the analysis cannot annotate.
  auto fired = std::make_shared<bool>(false);
  auto t = clk_.AfterFunc(d, [this, fired] {
    {
      tivane::platform::sync::MutexLock lk(done_mu_);
      *fired = true;
    }
    done_cv_.notify_all();
  });
  bool done;
  {
    tivane::platform::sync::MutexLock lk(done_mu_);
    done_cv_.wait(lk, [&]() REQUIRES(done_mu_) { return *fired || done_; });
    done = done_;
  }
  // Called after done_mu_ is released: the callback takes that mutex, so waiting for it with the
  // lock held would deadlock.
  t->Stop();  // waits for a callback in progress, which uses this
  return !done;
}

std::vector<std::string> Observer::selectTags() {
  // The cast is not checked here; background confirms that the manager is a HandlerSelector before
  // it calls this.
  auto* sel = dynamic_cast<features::outbound::HandlerSelector*>(ohm_.get());
  std::vector<std::string> want(config_.subject_selector().begin(), config_.subject_selector().end());
  return sel->Select(want);
}

void Observer::background() {
  // The interval is configured in nanoseconds, so 60000000000 is one minute; 0 selects the
  // ten-second default.
  const common::clock::Duration pause =
      config_.probe_interval() == 0 ? common::clock::Duration(kDefaultInterval)
                                    : std::chrono::duration_cast<common::clock::Duration>(
                                          std::chrono::nanoseconds(config_.probe_interval()));
  while (!finished()) {
    if (!dynamic_cast<features::outbound::HandlerSelector*>(ohm_.get())) {
      errors::LogInfo(ctx_, "outbound.Manager is not a HandlerSelector");
      return;
    }
    std::vector<std::string> tags = selectTags();
    {
      tivane::platform::sync::MutexLock lk(statusLock);
      std::erase_if(status_, [&](const OutboundStatus& s) {
        // Binary search needs tags in sorted order, so this relies on Select returning them
        // sorted. With no tags at all, every stored status is removed.
        return !std::binary_search(tags.begin(), tags.end(), s.outbound_tag());
      });
    }
    if (tags.empty()) {
      errors::LogWarning(ctx_, "no outbound matches subjectSelector ", Selectors(config_));
      if (!sleep(pause)) return;
      continue;
    }
    // One by one, there is a pause after every probe, so a round grows with the number of tags:
    // three tags at the default interval take at least 30 seconds. The concurrent branch probes
    // all tags at once and pauses once per round.
    if (!config_.enable_concurrency()) {
      for (const auto& tag : tags) {
        ProbeResult r = probe(tag);
        updateStatusForResult(tag, r);
        if (finished()) return;
        if (!sleep(pause)) return;
      }
      continue;
    }
    {
      // Leaving this scope destroys the jthreads, which joins them. Close therefore waits for the
      // probes of the current round, which share the same per-request timeout.
      std::vector<std::jthread> round;
      round.reserve(tags.size());
      for (const auto& tag : tags) {
        round.emplace_back([this, tag] { updateStatusForResult(tag, probe(tag)); });
      }
    }  // every probe of the round has recorded its result
    if (finished()) return;
    if (!sleep(pause)) return;
  }
}

ProbeResult Observer::probe(const std::string& tag) {
  // Shared ownership lets connection code that outlives the request still report an error without
  // touching freed memory.
  auto collector = std::make_shared<errorCollector>();
  auto inst = core::FromContext(ctx_);
  http::Client::Options opts;
  opts.timeout = kProbeTimeout;
  opts.clk = &clk_;
  // Capturing by reference works because the client is local and Do returns before the captured
  // locals go away.
  opts.dial = [&](const Context& dctx, std::string_view network,
                  std::string_view address) -> Result<std::shared_ptr<net::Conn>> {
    // The network is put in front of the address, giving text such as "tcp:example.com:443" for
    // the parser.
    auto [dest, perr] = net::ParseDestination(std::string(network) + ":" + std::string(address));
    if (perr) {
      return errors::New("cannot finish connection")
          ->Base(errors::New("cannot understand address")->Base(perr));
    }
    Context c = session::TrackedConnectionError(dctx, collector);
    // Forces the connection through the outbound under test; without it the probe would not
    // measure this tag.
    c = session::SetForcedOutboundTagToContext(c, tag);
    // A missing instance is reported from the dial, so it comes out as a failed probe instead of
    // needing a separate path.
    if (!inst) {
      return errors::New("cannot finish connection")
          ->Base(errors::New("cannot dial remote address ", dest.String()));
    }
    auto conn = core::Dial(c, *inst, dest);
    if (!conn.ok()) {
      return errors::New("cannot finish connection")
          ->Base(errors::New("cannot dial remote address ", dest.String())->Base(conn.err()));
    }
    return conn;
  };
  opts.tls = [this](const Context& hctx, std::shared_ptr<net::Conn> raw,
                    const std::string& serverName) -> Result<std::shared_ptr<net::Conn>> {
    auto config = std::make_shared<transport::internet::tls::TLSConfig>();
    config->ServerName = serverName;  // verified against the system's roots
    auto c = transport::internet::tls::Client(std::move(raw), std::move(config), clk_);
    if (!c.ok()) return c.err();
    // On failure the connection is closed here, since the caller receives just the error and has
    // nothing to close.
    if (error e = (*c)->HandshakeContext(hctx)) {
      (void)(*c)->Close();
      return e;
    }
    return std::shared_ptr<net::Conn>(*c);
  };
  http::Client client(std::move(opts));

  // Taken before Do, so the delay covers dialing and the TLS handshake as well as the request.
  const auto start = clk_.Now();
  http::Request req;
  req.url = config_.probe_url().empty() ? kDefaultProbeURL : config_.probe_url();
  common::utils::TryDefaultHeadersWith(req.header, "nav");
  auto resp = client.Do(ctx_, req);
  ProbeResult r;
  // Alive means that Do returned a response; the status code is not examined here.
  if (!resp.ok()) {
    error failure = errors::New("outbound failed to relay connection")->Base(resp.err());
    std::string reason = "the outbound " + tag + " is dead: GET request failed:" + failure->Error() +
                         "with outbound handler report underlying connection failed";
    errors::LogInfoInner(ctx_, collector->UnderlyingError(), reason);
    r.set_alive(false);
    r.set_last_error_reason(reason);
    return r;
  }
  const auto elapsed = clk_.Now() - start;
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.6f",
                std::chrono::duration<double>(elapsed).count());
  errors::LogInfo(ctx_, "the outbound ", tag, " is alive:", secs);
  r.set_alive(true);
  // Whole milliseconds, rounded down: 1.9 ms is stored as 1 and anything under 1 ms as 0.
  r.set_delay(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return r;
}

void Observer::updateStatusForResult(const std::string& tag, const ProbeResult& r) {
  tivane::platform::sync::MutexLock lk(statusLock);
  auto it = std::find_if(status_.begin(), status_.end(),
                         [&](const OutboundStatus& s) { return s.outbound_tag() == tag; });
  // A tag probed for the first time gets a new entry; later results overwrite it, so there is one
  // status per tag.
  if (it == status_.end()) it = status_.insert(status_.end(), OutboundStatus());
  it->set_last_try_time(UnixSeconds(clk_));
  it->set_outbound_tag(tag);
  it->set_alive(r.alive());
  if (r.alive()) {
    it->set_delay(r.delay());
    it->set_last_seen_time(it->last_try_time());
    it->clear_last_error_reason();
  } else {
    // last_seen_time is left alone, so a dead outbound still shows when it last answered, next to
    // the new last_try_time.
    it->set_last_error_reason(r.last_error_reason());
    it->set_delay(kDeadDelay);
  }
}

Result<std::shared_ptr<const google::protobuf::Message>> Observer::GetObservation(const Context&) {
  auto out = std::make_shared<ObservationResult>();
  tivane::platform::sync::MutexLock lk(statusLock);
  // Each status is copied under the lock, so the caller holds a snapshot that later probes do not
  // change.
  for (const auto& s : status_) *out->add_status() = s;
  return std::shared_ptr<const google::protobuf::Message>(std::move(out));
}

}  // namespace korrin::app::observatory
