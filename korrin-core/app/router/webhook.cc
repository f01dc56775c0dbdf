/*
 * Reports picked routes to a configured URL as JSON posts. Fire builds the event while the routing
 * context is at hand, drops repeats of the same user within the window, and hands the event to a
 * pool task that runs post. A count of posts in flight and the done_ flag tie Fire to Close, which
 * blocks until the count is zero. Delivery problems are logged and do not reach the caller of
 * Fire.
 */
#include "app/router/webhook.h"

#include "common/errors/errors.h"
#include "common/net/destination.h"
#include "common/protocol/account.h"
#include "common/utils/unix_url.h"
#include "features/routing/session/context.h"
#include "transport/internet/system_dialer.h"

namespace korrin::app::router {

namespace errors = common::errors;
namespace http = common::protocol::http;
namespace net = common::net;

namespace {

// Close waits for running posts, so this timeout also bears on how long closing can take.
constexpr auto kPostTimeout = std::chrono::seconds(5);

// An address containing colons gets brackets so the port stays distinguishable: ::1 with port 443
// gives "[::1]:443". One already bracketed is left alone.
std::string hostPort(const net::Address& a, net::Port p) {
  std::string text = a.String();
  if (text.find(':') != std::string::npos && text.front() != '[') text = "[" + text + "]";
  return text + ":" + p.String();
}

nlohmann::ordered_json orNull(const std::string& s) {
  return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s);
}

nlohmann::ordered_json destinationText(const net::Destination& d) {
  return d.IsValid() ? nlohmann::ordered_json(d.String()) : nlohmann::ordered_json(nullptr);
}

std::int64_t unixNanos(common::clock::Clock& clk) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clk.WallNow().time_since_epoch()).count();
}

}  // namespace

nlohmann::ordered_json buildEvent(const features::routing::Context& ctx,
                                  const std::string& outboundTag, std::int64_t unixSeconds) {
  using J = nlohmann::ordered_json;
  // Null when ctx is another kind of context; the fields that only a session carries are then sent
  // as null.
  const auto* sess = dynamic_cast<const features::routing::session::Context*>(&ctx);
  J e = J::object();
  e["email"] = orNull(ctx.GetUser());
  // Set to null first so that the key is present, and in its place, even without a user.
  e["level"] = nullptr;
  if (sess && sess->Inbound && sess->Inbound->User) e["level"] = sess->Inbound->User->Level;
  e["protocol"] = ctx.GetProtocol();
  e["network"] = std::string(net::SystemString(ctx.GetNetwork()));
  auto src = ctx.GetSourceIPs();
  e["source"] = src.empty() ? J(nullptr) : J(hostPort(src.front(), ctx.GetSourcePort()));
  J dest = nullptr;
  // The domain wins over a target IP when both are known.
  if (std::string domain = ctx.GetTargetDomain(); !domain.empty()) {
    dest = domain + ":" + ctx.GetTargetPort().String();
  } else if (auto ips = ctx.GetTargetIPs(); !ips.empty()) {
    dest = hostPort(ips.front(), ctx.GetTargetPort());
  }
  e["destination"] = dest;
  e["originalTarget"] = sess && sess->Outbound ? destinationText(sess->Outbound->OriginalTarget) : J(nullptr);
  e["routeTarget"] = sess && sess->Outbound ? destinationText(sess->Outbound->RouteTarget) : J(nullptr);
  e["inboundTag"] = ctx.GetInboundTag();
  e["inboundName"] = sess && sess->Inbound ? J(sess->Inbound->Name) : J(nullptr);
  auto local = ctx.GetLocalIPs();
  e["inboundLocal"] = local.empty() ? J(nullptr) : J(hostPort(local.front(), ctx.GetLocalPort()));
  e["outboundTag"] = outboundTag;
  e["ts"] = unixSeconds;
  return e;
}

Result<std::unique_ptr<WebhookNotifier>> WebhookNotifier::New(const WebhookConfig* config,
                                                              common::clock::Clock& clk) {
  if (!config || config->url().empty()) return std::unique_ptr<WebhookNotifier>();
  return std::unique_ptr<WebhookNotifier>(new WebhookNotifier(*config, clk));
}

// The configured window is in seconds and is widened to 64 bits before scaling: 30 becomes
// 30000000000 ns. The dial callback reads socket_, which is filled in only by the constructor
// body; that works because it runs when a request is made, not here.
WebhookNotifier::WebhookNotifier(const WebhookConfig& config, common::clock::Clock& clk)
    : clk_(clk),
      headers_(config.headers().begin(), config.headers().end()),
      window_(static_cast<std::int64_t>(config.deduplication()) * 1000000000),
      client_([&] {
        http::Client::Options o;
        o.timeout = kPostTimeout;
        o.read_body = true;
        o.clk = &clk;
        o.dial = [this](const korrin::Context& ctx, std::string_view, std::string_view address)
            -> Result<std::shared_ptr<net::Conn>> {
          // With a socket path set, the address from the URL is ignored and the connection goes to
          // the socket.
          auto [dest, perr] = net::ParseDestination(
              socket_.empty() ? "tcp:" + std::string(address) : "unix:" + socket_);
          if (perr) return perr;
          return transport::internet::EffectiveSystemDialer().Dial(ctx, {}, dest, nullptr);
        };
        return o;
      }()) {
  auto [url, socket] = common::utils::SplitHTTPUnixURL(config.url());
  url_ = std::move(url);
  socket_ = std::move(socket);
}

WebhookNotifier::~WebhookNotifier() { (void)Close(); }

void WebhookNotifier::Fire(const features::routing::Context& ctx, const std::string& outboundTag) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clk_.WallNow().time_since_epoch()).count();
  auto event = std::make_shared<const nlohmann::ordered_json>(buildEvent(ctx, outboundTag, now));
  if (isDuplicate(ctx.GetUser())) return;
  {
    tivane::platform::sync::MutexLock lk(wg_mu_);
    // Counted before done_ is tested. In the opposite order, Close could run between the two
    // steps, see a count of zero and return while a post is about to start.
    ++inflight_;
  }
  auto uncount = [this] {
    {
      tivane::platform::sync::MutexLock lk(wg_mu_);
      --inflight_;
    }
    wg_cv_.notify_all();
  };
  if (done_.load()) {
    uncount();
    return;
  }
  // The task holds the event through a shared pointer and doesn't touch ctx, which may be gone by
  // the time it runs.
  posts_.Go([this, event, uncount] {
    post(*event);
    uncount();
  });
}

// Also records the time of a hit that is let through, before its post has run, so a failed post
// still silences the user for the window.
bool WebhookNotifier::isDuplicate(const std::string& user) {
  if (window_ <= 0 || user.empty()) return false;
  const std::int64_t now = unixNanos(clk_);
  // Has to come before the lock, since the sweep takes seen_mu_ itself.
  maybeSweep(now);
  tivane::platform::sync::MutexLock lk(seen_mu_);
  auto it = seen_.find(user);
  if (it == seen_.end()) {
    if (seen_.size() < kMaxDedupUsers) seen_.emplace(user, now);
    return false;
  }
  // A suppressed hit doesn't move the stored time, so steady traffic still posts once per window.
  // With 60 seconds, hits at 0, 30 and 61 post at 0 and 61.
  if (now - it->second < window_) return true;
  it->second = now;
  return false;
}

// Removes expired entries at most once per window, to spare most hits a walk over the whole map.
// Only entries that would no longer suppress a hit are erased, so sweeping doesn't turn a
// duplicate into a new one.
void WebhookNotifier::maybeSweep(std::int64_t now) {
  std::int64_t last = lastSweep_.load();
  if (now - last < window_) return;
  if (!lastSweep_.compare_exchange_strong(last, now)) return;  // another caller sweeps
  tivane::platform::sync::MutexLock lk(seen_mu_);
  std::erase_if(seen_, [&](const auto& kv) { return now - kv.second >= window_; });
}

void WebhookNotifier::post(const nlohmann::ordered_json& event) {
  korrin::Context ctx;
  http::Request req;
  req.method = "POST";
  // dump throws on strings that aren't valid UTF-8; caught here, it costs one event and doesn't
  // escape the task.
  try {
    req.body = event.dump();
  } catch (const nlohmann::json::exception& e) {
    errors::LogWarning(ctx, "webhook: marshal failed: ", e.what());
    return;
  }
  req.url = url_;
  if (auto u = http::ParseURL(url_); !u.ok()) {
    errors::LogWarning(ctx, "webhook: request build failed: ", u.err()->Error());
    return;
  }
  req.header["Content-Type"] = {"application/json"};
  // Applied after the default, so a configured Content-Type replaces it.
  for (const auto& [k, v] : headers_) req.header[http::CanonicalHeaderKey(k)] = {v};
  auto resp = client_.Do(ctx, req);
  if (!resp.ok()) {
    errors::LogInfo(ctx, "webhook: POST failed: ", resp.err()->Error());
    return;
  }
  if (resp->status >= 400) errors::LogWarning(ctx, "webhook: POST returned status ", resp->status);
}

error WebhookNotifier::Close() {
  // done_ is set before waiting so that later Fire calls start no post. The wait releases wg_mu_,
  // which finishing tasks need to lower the count. Further calls find the work done, and
  // concurrent ones block until it is.
  std::call_once(closeOnce_, [this] {
    done_.store(true);
    tivane::platform::sync::MutexLock lk(wg_mu_);
    wg_cv_.wait(lk, [this]() REQUIRES(wg_mu_) { return inflight_ == 0; });
  });
  return nullptr;
}

}  // namespace korrin::app::router
