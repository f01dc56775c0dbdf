/*
 * Carries flows out through a configured proxy and keeps the table of such handlers. A flow enters
 * Dispatch, may have its target domain resolved, and then goes to a mux manager or straight to the
 * proxy, which calls back into the same handler to dial. Mux connections run through that proxy
 * too, by way of a callback made in New. The manager guards its table with one reader-writer lock,
 * keeps tag selections in a separately locked cache, and starts or closes handlers only after
 * releasing the table lock.
 */
#include "app/proxyman/outbound/outbound.h"

#include "app/proxyman/outbound/mux_client.h"

#include <algorithm>
#include <random>

#include "common/base/random_seed.h"
#include "common/buf/endpoint_override.h"
#include "common/crypto/crypto.h"
#include "common/errors/errors.h"
#include "common/serial/typed_message.h"
#include "common/session/session.h"
#include "common/task/task.h"
#include "core/core.h"
#include "features/policy/manager.h"
#include "features/stats/stats.h"
#include "transport/internet/domain_strategy.h"
#include "transport/internet/fd_shortage.h"
#include "transport/internet/stat/connection.h"
#include "transport/internet/system_dialer.h"
#include "transport/link.h"
#include "transport/pipe/pipe.h"

namespace korrin::app::proxyman::outbound {

namespace errors = common::errors;
namespace net = common::net;
namespace session = common::session;
namespace internet = transport::internet;

namespace {

// Distinct selector lists remembered between two changes of the handlers.
constexpr std::size_t kMaxCachedSelections = 1024;

// Null means that this direction is not counted: statistics are off, there is no stats manager, or
// the registration failed. None of these stops the handler from being built.
std::shared_ptr<features::stats::Counter> StatCounter(core::Instance& inst, const std::string& name,
                                                      bool on) {
  if (!on) return nullptr;
  auto stats = inst.GetFeature<features::stats::Manager>();
  if (!stats) return nullptr;
  auto c = stats->GetOrRegisterCounter(name);
  return c.ok() ? *c : nullptr;
}

enum class StrategyKind { kNone, kUse, kForce };

// The kinds differ when a lookup fails: kForce refuses the flow, while kUse goes on with the
// domain unresolved.
StrategyKind KindOf(internet::DomainStrategy s) {
  if (!internet::HasStrategy(s)) return StrategyKind::kNone;
  return internet::ForceIP(s) ? StrategyKind::kForce : StrategyKind::kUse;
}

// These causes are not reported to the originator. Dispatch still tells them apart: a closed pipe
// interrupts the writer, the other two close it.
bool OrderlyEnd(const error& cause) {
  return cause == io::ErrEOF() || cause == transport::pipe::ErrPipeClosed() ||
         cause == common::context::Canceled();
}

// The distribution includes both bounds, hence n - 1: three addresses give 0, 1 or 2. The
// generator is per thread and so needs no lock.
std::size_t PickIndex(std::size_t n) {
  if (n <= 1) return 0;
  thread_local std::minstd_rand rng{::korrin::common::RandomSeed()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// Runs during static initialisation. The second creator is registered only if the first
// registration gives true.
const bool kRegistered =
    common::RegisterCreator<OutboundConfig>([](const Context&, const OutboundConfig&) {
      return Result<std::shared_ptr<Manager>>(std::make_shared<Manager>());
    }) &&
    common::RegisterCreator<core::OutboundHandlerConfig>(
        [](const Context& ctx, const core::OutboundHandlerConfig& c) {
          return Handler::New(ctx, c);
        });

}  // namespace

// The steps build on each other: the sender settings come first because the proxy's creator
// receives the stream settings through its context. That creator can also reach the handler
// itself, at a time when proxy_ and mux_ are still unset.
Result<std::shared_ptr<Handler>> Handler::New(const Context& ctx,
                                              const core::OutboundHandlerConfig& config) {
  auto inst = core::MustFromContext(ctx);
  auto h = std::make_shared<Handler>();
  h->tag_ = config.tag();
  // The tag is part of the counter names, so an untagged handler counts nothing. The tag "direct"
  // gives "outbound>>>direct>>>traffic>>>uplink".
  if (!h->tag_.empty()) {
    auto policy = inst->GetFeature<features::policy::Manager>();
    auto sys = policy ? policy->ForSystem() : features::policy::System{};
    h->uplink_ = StatCounter(*inst, "outbound>>>" + h->tag_ + ">>>traffic>>>uplink",
                             sys.Stats.OutboundUplink);
    h->downlink_ = StatCounter(*inst, "outbound>>>" + h->tag_ + ">>>traffic>>>downlink",
                               sys.Stats.OutboundDownlink);
  }
  if (config.has_sender_settings()) {
    auto msg = common::serial::GetInstance(config.sender_settings());
    if (!msg.ok()) return msg.err();
    auto* sc = dynamic_cast<SenderConfig*>(msg->get());
    if (!sc) return error(errors::New("settings is not SenderConfig"));
    // Ownership moves only after the type check; on the error path above, msg still owns the
    // message and frees it.
    std::shared_ptr<SenderConfig> owned(static_cast<SenderConfig*>(msg->release()));
    h->sender_ = owned;
    std::shared_ptr<const internet::StreamConfig> record;
    if (owned->has_stream_settings()) {
      // This pointer shares ownership of the whole SenderConfig, so the nested settings stay valid
      // as long as the record is held.
      record = std::shared_ptr<const internet::StreamConfig>(owned, &owned->stream_settings());
    }
    // The record may be null here; it is converted all the same, so a sender without stream
    // settings still gets its stream_.
    auto ms = internet::ToMemoryStreamConfig(record);
    if (!ms.ok()) return error(errors::New("failed to parse stream settings")->Base(ms.err()));
    h->stream_ = *ms;
    // Exactly 0 asks for the default of 8. A negative value is kept and switches mux off below.
    // The change is made in the object sender_ points to, so SenderSettings reports the 8 as well.
    if (owned->has_multiplex_settings() && owned->multiplex_settings().enabled() &&
        owned->multiplex_settings().concurrency() == 0) {
      owned->mutable_multiplex_settings()->set_concurrency(static_cast<std::int32_t>(kDefaultMuxConcurrency));
    }
  }
  auto pmsg = common::serial::GetInstance(config.proxy_settings());
  if (!pmsg.ok()) return pmsg.err();
  h->proxy_config_ = std::shared_ptr<const google::protobuf::Message>(std::move(pmsg).value());

  Context pctx = session::ContextWithFullHandler(ctx, h);
  if (h->stream_) pctx = session::ContextWithStreamSettings(pctx, h->stream_);
  auto obj = common::CreateObject(pctx, *h->proxy_config_);
  if (!obj.ok()) return obj.err();
  auto* out = dynamic_cast<proxy::Outbound*>(obj->get());
  if (!out) return error(errors::New("not an outbound handler"));
  h->proxy_obj_ = *obj;
  // Shares the ownership of proxy_obj_, so either pointer alone keeps the proxy alive.
  h->proxy_ = std::shared_ptr<proxy::Outbound>(h->proxy_obj_, out);
  if (h->sender_ && h->sender_->has_multiplex_settings() && h->sender_->multiplex_settings().enabled()) {
    const MultiplexingConfig& mux = h->sender_->multiplex_settings();
    // A connection's task holds the handler only while it runs.
    std::weak_ptr<Handler> weak = h;
    // A strong pointer here would close a cycle from the handler through mux_ and its factory back
    // to the handler, and none of them would ever be freed.
    auto process = [weak](const Context& c, transport::Link link) -> error {
      auto self = weak.lock();
      if (!self) return errors::New("outbound handler closed");
      return self->proxy_->Process(c, std::move(link), *self);
    };
    // A concurrency of 8 gives the strategy {8, 128}, enabled. A value of -1 gives {0, 128},
    // disabled: the manager exists, but Dispatch passes it by.
    auto manager = [&](std::int32_t concurrency) {
      const std::uint32_t at = concurrency > 0 ? static_cast<std::uint32_t>(concurrency) : 0;
      return NewDialingClientManager(process, {at, kMuxMaxConnection}, concurrency > 0);
    };
    h->mux_ = manager(mux.concurrency());
    // Zero leaves xudp_ null and UDP shares mux_. A negative value makes a disabled manager, which
    // keeps UDP out of mux altogether.
    if (mux.xudpconcurrency() != 0) h->xudp_ = manager(mux.xudpconcurrency());
    h->udp443_ = mux.xudpproxyudp443();
  }
  return h;
}

common::serial::TypedMessage Handler::SenderSettings() const {
  auto tm = common::serial::ToTypedMessage(sender_.get());
  return tm ? *tm : common::serial::TypedMessage();
}

common::serial::TypedMessage Handler::ProxySettings() const {
  auto tm = common::serial::ToTypedMessage(proxy_config_.get());
  return tm ? *tm : common::serial::TypedMessage();
}

// A failure to close the proxy is dropped, so the caller gets null either way.
error Handler::Close() {
  (void)common::Close(proxy_obj_);
  return nullptr;
}

// The order matters: resolving may change the target, the endpoint wrappers record the result, and
// only then is the link handed on. Without mux the flow runs to its end inside this call, which
// then finishes both ends of the link.
void Handler::Dispatch(const Context& ctx, transport::Link link) {
  auto outs = session::OutboundsFromContext(ctx);
  if (outs.empty()) common::Must(errors::New("outbound handler needs an outbound record"));
  // The last record belongs to this handler. It is changed in place, so whatever reads the
  // outbounds from ctx later sees the resolved target.
  session::Outbound& ob = *outs.back();
  auto content = session::ContentFromContext(ctx);

  if (sender_) {
    internet::DomainStrategy strategy = sender_->target_strategy();
    if (KindOf(strategy) != StrategyKind::kNone && ob.Target.Address &&
        ob.Target.Address.Family().IsDomain() && !(content && content->SkipDNSResolve)) {
      // When the UDP client first aimed at an IP address, the strategy is adapted to that
      // address's family before the lookup.
      if (ob.Target.Network == net::UDP && ob.OriginalTarget.Address &&
          ob.OriginalTarget.Address.Family().IsIP()) {
        strategy = internet::GetDynamicStrategy(strategy, ob.OriginalTarget.Address.Family());
      }
      const std::string domain = ob.Target.Address.Domain();
      auto ips = internet::LookupForIP(domain, strategy, net::Address());
      if (!ips.ok()) {
        errors::LogInfoInner(ctx, ips.err(), "failed to resolve ip for target ", domain);
        if (KindOf(strategy) == StrategyKind::kForce) {
          session::SubmitOutboundErrorToOriginator(
              ctx, errors::New("failed to resolve ip for target ", domain)->Base(ips.err()));
          // Both ends are interrupted so that whoever feeds or drains the link does not go on
          // waiting for a flow that was refused.
          transport::InterruptEnd(link.Writer.get());
          transport::InterruptEnd(link.Reader.get());
          return;
        }
      } else {
        // A random pick spreads flows over the addresses of a domain with several.
        ob.Target.Address = (*ips)[PickIndex(ips->size())];
        errors::LogInfo(ctx, "target: ", domain, " resolved to: ", ob.Target.Address.String());
      }
    }
  }

  // The UDP client knows the flow by its original address, while the proxy works with Target. The
  // wrappers take both addresses now, so they have to be made after the lookup that may replace
  // Target.
  if (ob.Target.Network == net::UDP && ob.OriginalTarget.Address &&
      !(ob.OriginalTarget.Address == ob.Target.Address)) {
    link.Reader = std::make_shared<common::buf::EndpointOverrideReader>(
        link.Reader, ob.Target.Address, ob.OriginalTarget.Address);
    link.Writer = std::make_shared<common::buf::EndpointOverrideWriter>(
        link.Writer, ob.Target.Address, ob.OriginalTarget.Address);
  }

  // Three outcomes are possible: m set hands the flow to mux, merr set refuses it, and neither set
  // lets it fall through to the proxy. UDP to port 443 under "skip" takes the third way.
  if (mux_) {
    std::shared_ptr<common::mux::ClientManager> m;
    error merr;
    if (ob.Target.Network == net::UDP && ob.Target.Port == net::Port(443) && udp443_ == "reject") {
      merr = errors::New("XUDP rejected UDP/443 traffic");
    } else if (ob.Target.Network == net::UDP && ob.Target.Port == net::Port(443) && udp443_ == "skip") {
    } else if (xudp_ && ob.Target.Network == net::UDP) {
      // A disabled xudp_ does not fall back to mux_; the flow goes straight to the proxy.
      if (xudp_->Enabled) m = xudp_;
    } else if (mux_->Enabled) {
      m = mux_;
    }
    if (m) merr = m->Dispatch(ctx, link);
    if (merr) {
      error e = errors::New("failed to process mux outbound traffic")->Base(merr);
      session::SubmitOutboundErrorToOriginator(ctx, e);
      errors::LogInfo(ctx, e->Error());
      // A refused or failed mux flow has no other owner, so its link is ended here before
      // returning.
      transport::InterruptEnd(link.Writer.get());
      transport::InterruptEnd(link.Reader.get());
      return;
    }
    // The manager has taken the flow, so the link must not be ended here.
    if (m) return;
  }

  // The link is passed as a copy because its ends are still needed below, once the proxy has
  // returned.
  error err = proxy_->Process(ctx, link, *this);
  error cause = errors::Cause(err);
  if (cause == common::task::ErrNoTask()) {
    // Out of threads: this flow is refused; the ones that run go on.
    errors::LogWarning(ctx, "cannot start a task for the flow, refused");
  } else if (err && transport::internet::OutOfDescriptors(err)) {
    // Refused like the rest, but told once per burst: a shortage refuses
    // many flows at once.
    transport::internet::FlowsRefusedForDescriptors().Refused();
  }
  // The originator hears of real failures only. The writer is interrupted on failure or a closed
  // pipe, and closed normally on success, end of stream or cancellation.
  if (err && !OrderlyEnd(cause)) {
    session::SubmitOutboundErrorToOriginator(
        ctx, errors::New("failed to process outbound traffic")->Base(err));
    errors::LogInfoInner(ctx, err, "failed to process outbound traffic");
    transport::InterruptEnd(link.Writer.get());
  } else if (err && cause == transport::pipe::ErrPipeClosed()) {
    transport::InterruptEnd(link.Writer.get());
  } else {
    transport::CloseEnd(link.Writer.get());
  }
  // Nobody reads the uplink any more, however the flow ended, so its sender must be released in
  // every case.
  transport::InterruptEnd(link.Reader.get());
}

net::Address Handler::DestIpAddress() { return {}; }

// The gateway has to be settled before dialling: it reaches the dial only through the outbound
// record in ctx.
Result<std::shared_ptr<net::Conn>> Handler::Dial(const Context& ctx, const net::Destination& dest) {
  if (sender_ && sender_->has_via()) {
    auto outs = session::OutboundsFromContext(ctx);
    if (outs.empty()) common::Must(errors::New("dial through a handler needs an outbound record"));
    SetOutboundGateway(ctx, *outs.back());
  }
  auto conn = internet::Dial(ctx, dest, stream_);
  if (!conn.ok()) return conn;
  if (uplink_ || downlink_) {
    // The downlink counter goes before the uplink one; swapping them would exchange the two
    // totals. One of them may be null when only the other direction is counted.
    return std::shared_ptr<net::Conn>(
        std::make_shared<internet::stat::CounterConnection>(*conn, downlink_, uplink_));
  }
  return conn;
}

// A gateway already in the record wins. Settings that cannot be used leave it unset and report no
// error, so the dial goes on without one.
void Handler::SetOutboundGateway(const Context& ctx, session::Outbound& ob) {
  if (ob.Gateway || !sender_ || !sender_->has_via()) return;
  if (stream_ && stream_->SocketSettings && !stream_->SocketSettings->dialer_proxy().empty()) return;
  net::Address via = net::AsAddress(&sender_->via());
  if (!sender_->via_cidr().empty()) {
    if (!via || !via.Family().IsIP()) return;
    std::vector<std::uint8_t> ip = via.IP();
    // This is 32 for IPv4 and 128 for IPv6.
    int bits = static_cast<int>(ip.size() * 8);
    int prefix = -1;
    try {
      prefix = std::stoi(sender_->via_cidr());
    } catch (...) {
      // Text that is not a number, or one too large for an int, leaves the gateway unset.
      return;
    }
    // A prefix equal to the address length is allowed: no host bits remain, and the address is
    // used as configured.
    if (prefix < 0 || prefix > bits) return;
    // Clear the host part, then add a random offset below 2^(bits-prefix).
    for (int i = prefix; i < bits; ++i) ip[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
    // For IPv4 with prefix 28 and a last byte of 77, clearing the host part leaves 64. The random
    // byte keeps only its low four bits, say 9, and the gateway ends in 73.
    std::vector<std::uint8_t> offset(ip.size());
    for (auto& b : offset) b = static_cast<std::uint8_t>(common::crypto::RandBetween(0, 256));
    for (int i = 0; i < prefix; ++i) offset[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
    // The two halves share no set bits, so OR does the work of an addition without carries.
    for (std::size_t i = 0; i < ip.size(); ++i) ip[i] |= offset[i];
    ob.Gateway = net::IPAddress(ip);
    return;
  }
  // These two words arrive in the domain form of the address. "origin" takes the inbound's local
  // address, "srcip" the client's; if that is missing or not an IP, no gateway is set.
  if (via && via.Family().IsDomain() && (via.Domain() == "origin" || via.Domain() == "srcip")) {
    auto in = session::InboundFromContext(ctx);
    bool origin = via.Domain() == "origin";
    if (!in) return;
    const net::Destination& ep = origin ? in->Local : in->Source;
    if (!ep.IsValid() || !ep.Address || !ep.Address.Family().IsIP()) return;
    ob.Gateway = ep.Address;
    errors::LogDebug(ctx,
                     origin ? "use inbound local ip as sendthrough: "
                            : "use inbound source ip as sendthrough: ",
                     ep.Address.String());
    return;
  }
  // Any other value, including a different domain name, is passed on as configured.
  ob.Gateway = via;
}

// The cache is replaced, not cleared: a Select still running keeps the old object and may store an
// outdated result there without spoiling the new one.
void Manager::ResetCache() {
  tivane::platform::sync::MutexLock c(cache_ptr_mu_);
  cache_ = std::make_shared<Cache>();
}

// A duplicate tag is refused before default_ can change. Start is called after the lock is
// released, so a handler that calls back into the manager cannot block on access_.
error Manager::AddHandler(const Context&, std::shared_ptr<features::outbound::Handler> h) {
  {
    tivane::platform::sync::WriterLock lock(access_);
    ResetCache();
    if (!handlers_.Add(h)) return errors::New("existing tag found: ", h->Tag());
    if (!default_) default_ = h;
    // Before the manager runs, the handler is only stored, and Manager::Start will start it.
    if (!running_) return nullptr;
  }
  return h->Start();
}

std::shared_ptr<features::outbound::Handler> Manager::GetDefaultHandler() {
  tivane::platform::sync::ReaderLock lock(access_);
  return default_;
}

std::shared_ptr<features::outbound::Handler> Manager::GetHandler(const std::string& tag) {
  tivane::platform::sync::ReaderLock lock(access_);
  return handlers_.Find(tag);
}

std::vector<std::shared_ptr<features::outbound::Handler>> Manager::ListHandlers(const Context&) {
  tivane::platform::sync::ReaderLock lock(access_);
  return handlers_.List();
}

// An unknown tag is not an error. Removing the default leaves none, even if other handlers remain,
// until the next one added takes its place.
error Manager::RemoveHandler(const Context&, const std::string& tag) {
  if (tag.empty()) return common::ErrNotEnoughInfo();
  tivane::platform::sync::WriterLock lock(access_);
  ResetCache();
  // The removed handler is not closed: flows may still run on it.
  handlers_.Remove(tag);
  if (default_ && default_->Tag() == tag) default_ = nullptr;
  return nullptr;
}

std::vector<std::string> Manager::Select(const std::vector<std::string>& selectors) {
  // The count leads the key: joined alone, [] and [""] would share one entry.
  std::string key = std::to_string(selectors.size()) + ":";
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    if (i) key += ',';
    key += selectors[i];
  }
  // The cache pointer must be taken before the table is read. A change made in between then swaps
  // the cache, and the result computed here lands in the discarded one. No two of the three locks
  // are held together.
  std::shared_ptr<Cache> cache;
  {
    tivane::platform::sync::MutexLock c(cache_ptr_mu_);
    cache = cache_;
  }
  {
    tivane::platform::sync::MutexLock c(cache->mu);
    auto it = cache->tags.find(key);
    if (it != cache->tags.end()) return it->second;
  }
  std::vector<std::string> tags;
  {
    tivane::platform::sync::ReaderLock lock(access_);
    for (const auto& [tag, h] : handlers_.Tagged()) {
      for (const auto& s : selectors) {
        // An empty selector matches every tag. The break keeps a tag from being listed twice:
        // "proxy-a" is added once for the selectors "proxy" and "proxy-a".
        if (tag.starts_with(s)) {
          tags.push_back(tag);
          break;
        }
      }
    }
  }
  std::sort(tags.begin(), tags.end());
  tivane::platform::sync::MutexLock c(cache->mu);
  // A full cache takes no new entries until the next table change; such lists are computed on each
  // call. If another thread stored the same key first, emplace keeps that entry.
  if (cache->tags.size() < kMaxCachedSelections) cache->tags.emplace(key, tags);
  return tags;
}

// The first failure ends the pass: handlers before it stay started, those after it are not tried,
// and running_ remains true.
error Manager::Start() {
  std::vector<std::shared_ptr<features::outbound::Handler>> all;
  {
    tivane::platform::sync::WriterLock lock(access_);
    // The flag and the list are taken under one lock, so a handler added concurrently is either in
    // the list or sees running_ and is started by AddHandler.
    running_ = true;
    all = handlers_.TaggedFirst();
  }
  for (const auto& h : all) {
    if (error e = h->Start()) return e;
  }
  return nullptr;
}

// Unlike Start, this goes on after a failure, so every listed handler is closed and the errors are
// returned together. The table keeps its entries.
error Manager::Close() {
  std::vector<std::shared_ptr<features::outbound::Handler>> all;
  {
    tivane::platform::sync::WriterLock lock(access_);
    running_ = false;
    all = handlers_.TaggedFirst();
  }
  std::vector<error> errs;
  for (const auto& h : all) {
    if (error e = h->Close()) errs.push_back(e);
  }
  return errors::Combine(errs);
}

// A call to this pulls the object file out of a static library, and with it the initialiser of
// kRegistered.
void LinkConfig() { (void)kRegistered; }

}  // namespace korrin::app::proxyman::outbound
