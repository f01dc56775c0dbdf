#include "proxy/dns/dns.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <system_error>

#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/errors/errors.h"
#include "common/geodata/domain_registry.h"
#include "common/session/session.h"
#include "common/signal/semaphore/semaphore.h"
#include "common/signal/waitable.h"
#include "common/task/task.h"
#include "core/core.h"
#include "platform/dns/message.h"
#include "platform/dns/parser.h"
#include "platform/sync/sync.h"
#include "proxy/dns/outbound_conn.h"
#include "transport/link.h"

namespace korrin::proxy::dns {

namespace errors = common::errors;
namespace pdns = tivane::platform::dns;
namespace pio = common::protocol::dns;
namespace buf = common::buf;

namespace {

const bool kRegistered =
    common::RegisterCreator<Config>([](const Context& ctx, const Config& config) {
      return core::InitWithFeatures<features::dns::Client, features::policy::Manager>(
          ctx, std::make_shared<Handler>(),
          [config](Handler& h, std::shared_ptr<features::dns::Client> c,
                   std::shared_ptr<features::policy::Manager> pm) {
            return h.Init(config, std::move(c), std::move(pm));
          });
    });

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;

// The answer skeleton: the query's id and question (class IN), AA, RD and RA set.
pdns::Message Answer(const ParsedQuery& q, std::uint16_t rcode) {
  pdns::Message m;
  m.header.id = q.id;
  m.header.response = true;
  m.header.authoritative = true;
  m.header.recursion_desired = true;
  m.header.recursion_available = true;
  m.header.rcode = static_cast<pdns::RCode>(rcode);
  m.questions.push_back({q.name, static_cast<pdns::Type>(q.type), pdns::Class::kIN});
  return m;
}

bool IsMapped(std::span<const std::uint8_t> ip) {
  return ip.size() == 16 && std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         ip[10] == 0xff && ip[11] == 0xff;
}

// One of a flow's kMaxLookupsPerFlow lookup tokens, given back when the
// lookup's job is destroyed, whether it ran or was dropped.
class LookupToken {
 public:
  explicit LookupToken(std::shared_ptr<common::signal::semaphore::Instance> s)
      : sem_(std::move(s)) {}
  ~LookupToken() { sem_->Signal(); }
  LookupToken(const LookupToken&) = delete;
  LookupToken& operator=(const LookupToken&) = delete;

 private:
  std::shared_ptr<common::signal::semaphore::Instance> sem_;
};

// Raised once a loop has ended, or when its function is dropped unrun.
class LoopEnd {
 public:
  LoopEnd() = default;
  LoopEnd(const LoopEnd&) = delete;
  LoopEnd& operator=(const LoopEnd&) = delete;
  ~LoopEnd() { done->Close(); }
  std::shared_ptr<common::signal::done::Instance> done = common::signal::done::New();
};

}  // namespace

bool DNSRule::Apply(std::uint16_t type, const std::string& domain) const {
  if (!qTypes.empty() && std::find(qTypes.begin(), qTypes.end(), type) == qTypes.end()) return false;
  if (!domains) return true;
  std::string d = domain;
  std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!d.empty() && d.back() == '.') d.pop_back();
  return domains->MatchAny(d);
}

std::optional<ParsedQuery> parseQuery(std::span<const std::uint8_t> bytes) {
  auto p = pdns::Parser::Start(bytes);
  if (!p) {
    errors::LogInfoInner(Context(), MakeError(p.err().message()), "parser start");
    return std::nullopt;
  }
  auto q = p->NextQuestion();
  if (!q) {
    errors::LogInfoInner(Context(), MakeError(q.err().message()), "question");
    return std::nullopt;
  }
  return ParsedQuery{p->header().id, static_cast<std::uint16_t>(q->type), q->name};
}

error Handler::Init(const Config& config, std::shared_ptr<features::dns::Client> client,
                    std::shared_ptr<features::policy::Manager> policy) {
  client_ = std::move(client);
  timeout_ = (policy ? policy->ForLevel(config.user_level()) : features::policy::SessionDefault())
                 .Timeouts.ConnectionIdle;
  ownLinkVerifier_ = std::dynamic_pointer_cast<features::dns::OwnLinkVerifier>(client_);
  if (config.has_rewrite_server())
    rewriteServer_ = common::net::AsDestination(config.rewrite_server());
  for (const DNSRuleConfig& rc : config.rule()) {
    DNSRule r;
    r.action = rc.action();
    if (r.action != Direct && r.action != Drop && r.action != Return && r.action != Hijack)
      return errors::New("unknown rule action");
    // The header holds 4 bits of response code.
    if (rc.r_code() > 15) return errors::New("response code above 15: ", rc.r_code());
    r.rCode = static_cast<std::uint16_t>(rc.r_code());
    for (int t : rc.q_type()) r.qTypes.push_back(static_cast<std::uint16_t>(t));
    if (rc.domain_size() > 0) {
      std::vector<common::geodata::DomainRule> d(rc.domain().begin(), rc.domain().end());
      auto m = common::geodata::GlobalDomainRegistry().BuildDomainMatcher(d);
      if (!m.ok()) return m.err();
      r.domains = *m;
    }
    rules_.push_back(std::move(r));
  }
  return nullptr;
}

std::pair<RuleAction, std::uint16_t> Handler::applyRules(std::uint16_t type,
                                                        const std::string& domain) const {
  for (const DNSRule& r : rules_) {
    if (r.Apply(type, domain)) return {r.action, r.rCode};
  }
  if (type == kTypeA || type == kTypeAAAA) return {Hijack, 0};
  return {Return, 0};
}

void Handler::handleIPQuery(features::dns::Client& client, const ParsedQuery& q,
                            pio::MessageWriter& w, common::signal::ActivityTimer& timer) {
  features::dns::IPOption opt{q.type == kTypeA, q.type == kTypeAAAA, true};
  const std::string domain = q.name.ToString();
  features::dns::LookupResult r = client.LookupIP(domain, opt);
  std::uint16_t rcode = features::dns::RCodeFromError(r.err);
  if (rcode == 0 && r.ips.empty() && r.err != features::dns::ErrEmptyAnswer()) {
    errors::LogInfoInner(Context(), r.err, "ip query");
    return;
  }
  pdns::Message m = Answer(q, rcode > 15 ? 2 : rcode);
  for (const auto& ip : r.ips) {
    if (!ip.Family().IsIP()) continue;
    std::span<const std::uint8_t> b = ip.IPView();
    pdns::ResourceHeader h{q.name, static_cast<pdns::Type>(q.type), pdns::Class::kIN, r.ttl};
    if (q.type == kTypeA) {
      pdns::AData a;
      if (b.size() == 4) {
        std::copy(b.begin(), b.end(), a.address.begin());
      } else if (IsMapped(b)) {
        std::copy(b.begin() + 12, b.end(), a.address.begin());
      } else {
        continue;
      }
      m.answers.push_back({h, a});
    } else {
      pdns::AAAAData a;
      if (b.size() == 16) {
        std::copy(b.begin(), b.end(), a.address.begin());
      } else if (b.size() == 4) {
        a.address[10] = a.address[11] = 0xff;
        std::copy(b.begin(), b.end(), a.address.begin() + 12);
      } else {
        continue;
      }
      m.answers.push_back({h, a});
    }
  }
  // Packing fails only past the buffer's size: the records themselves are
  // the question's name and addresses, which always pack.
  auto packed = pio::PackMessage(m);
  if (!packed.ok()) {
    timer.SetTimeout(common::clock::Duration::zero());
    errors::LogErrorInner(Context(), packed.err(), "DNS response message too large");
    return;
  }
  if (error e = w.WriteMessage(std::move(*packed))) {
    errors::LogInfoInner(Context(), e, "write IP answer");
    timer.SetTimeout(common::clock::Duration::zero());
  }
}

error Handler::rejectNonIPQuery(const ParsedQuery& q, pio::MessageWriter& w, std::uint16_t rCode) const {
  // A root query is answered like any other (with a failure code at least)
  // and the flow goes on serving its other queries.
  if (q.name.IsRoot() && rCode == 0) rCode = static_cast<std::uint16_t>(pdns::RCode::kRefused);
  auto packed = pio::PackMessage(Answer(q, rCode));
  if (!packed.ok()) {
    errors::LogInfoInner(Context(), packed.err(), "pack reject message");
    return packed.err();
  }
  if (error e = w.WriteMessage(std::move(*packed))) {
    errors::LogInfoInner(Context(), e, "write reject answer");
    return e;
  }
  return nullptr;
}

// Shared by the flow's request loop (Process itself), its response loop and
// its lookups, which may end after Process returned.
struct flowState {
  Context ctx;
  bool ownLink = false;
  std::shared_ptr<pio::MessageReader> clientReader;
  std::shared_ptr<pio::MessageWriter> clientWriter;
  std::shared_ptr<pio::MessageReader> upstreamReader;
  std::shared_ptr<pio::MessageWriter> upstreamWriter;
  std::shared_ptr<common::signal::ActivityTimer> timer;
  std::shared_ptr<common::signal::semaphore::Instance> lookups =
      common::signal::semaphore::New(kMaxLookupsPerFlow);
  // The response loop, started with the first relayed message: a flow that
  // relays nothing (the engine's rules) costs no task for it.
  std::shared_ptr<common::signal::done::Instance> responseEnd;  // set once, by the request loop
  tivane::platform::sync::Mutex mu;
  error responseErr GUARDED_BY(mu);
};

namespace {

// Upstream to client, until the upstream ends, a write fails or the flow ends.
void responseLoop(const std::shared_ptr<flowState>& f) {
  error e;
  for (;;) {
    pio::MessageResult got = f->upstreamReader->ReadMessage();
    if (got.err) {
      if (got.err != io::ErrEOF()) e = got.err;
      break;
    }
    f->timer->Update();
    if ((e = f->clientWriter->WriteMessage(std::move(got.msg)))) break;
  }
  {
    tivane::platform::sync::MutexLock lock(f->mu);
    f->responseErr = e;
  }
  f->timer->SetTimeout(common::clock::Duration::zero());
}

// Writes a relayed message upstream, starting the response loop first.
error relay(const std::shared_ptr<flowState>& f, buf::BufferPtr msg) {
  if (!f->responseEnd) {
    auto end = std::make_shared<LoopEnd>();
    f->responseEnd = end->done;
    try {
      common::task::Go([f, end] { responseLoop(f); });
    } catch (const std::system_error&) {
      return common::task::ErrNoTask();
    }
  }
  return f->upstreamWriter->WriteMessage(std::move(msg));
}

}  // namespace

error Handler::requestLoop(const std::shared_ptr<flowState>& fp) const {
  flowState& f = *fp;
  for (;;) {
    pio::MessageResult got = f.clientReader->ReadMessage();
    if (got.err) {
      // A read cut off by the flow's timer is its end, not a failure.
      if (got.err != io::ErrEOF()) return f.ctx.Err() ? nullptr : got.err;
      // The client has said all it will: its answers still go out.
      for (std::size_t i = 0; i < kMaxLookupsPerFlow; ++i) {
        if (common::signal::Select({&f.lookups->Wait(), &f.ctx.Done()}) != 0) break;
      }
      return nullptr;
    }
    f.timer->Update();
    if (f.ownLink) {
      if (error e = relay(fp, std::move(got.msg))) return e;
      continue;
    }
    auto q = parseQuery(got.msg->Bytes());
    if (!q) continue;
    const std::string domain = q->name.ToString();
    auto [action, rCode] = applyRules(q->type, domain);
    if (action == Direct) {
      if (error e = relay(fp, std::move(got.msg))) return e;
      continue;
    }
    got.msg.reset();
    const std::string type = pdns::TypeName(static_cast<pdns::Type>(q->type));
    error e;
    if (action == Drop) {
      errors::LogInfo(f.ctx, "blocked type ", type, " query for domain ", domain);
    } else if (action == Return) {
      errors::LogInfo(f.ctx, "rejected type ", type, " query for domain ", domain);
      e = rejectNonIPQuery(*q, *f.clientWriter, rCode);
    } else if (q->type != kTypeA && q->type != kTypeAAAA) {
      errors::LogError(f.ctx, "can only hijack A/AAAA records");
      e = rejectNonIPQuery(*q, *f.clientWriter, rCode);
    } else {
      // A token per lookup of this flow: past kMaxLookupsPerFlow the next
      // read waits for an answer to go out.
      if (common::signal::Select({&f.lookups->Wait(), &f.ctx.Done()}) != 0) return nullptr;
      auto token = std::make_shared<LookupToken>(f.lookups);
      bool queued = lookups_.Submit(
          [client = client_, q = *q, w = f.clientWriter, timer = f.timer, ctx = f.ctx, token] {
            // A flow that ended meanwhile has no one to answer.
            if (!ctx.Err()) handleIPQuery(*client, q, *w, *timer);
          });
      if (!queued)
        errors::LogWarning(f.ctx, "too many DNS lookups waiting; the query for ", domain,
                           " is dropped");
    }
    if (e) return e;
  }
}

error Handler::Process(const Context& ctx, transport::Link link,
                       transport::internet::Dialer& dialer) {
  auto outs = common::session::OutboundsFromContext(ctx);
  if (outs.empty() || outs.back()->Target.Network == common::net::Unknown) {
    return errors::New("invalid outbound");
  }
  auto ob = outs.back();
  ob->Name = "dns";
  const common::net::Destination target = ob->Target;
  common::net::Destination dest = target;
  if (!rewriteServer_.Address.IsNone()) dest.Address = rewriteServer_.Address;
  if (rewriteServer_.Port.Value() != 0) dest.Port = rewriteServer_.Port;
  if (rewriteServer_.Network != common::net::Unknown) dest.Network = rewriteServer_.Network;
  errors::LogInfo(ctx, "handling DNS traffic to ", dest.String());

  auto f = std::make_shared<flowState>();
  Context base = common::session::TimeoutOnlyFromContext(ctx) ? Context() : ctx;
  auto [fctx, cancel] = common::context::WithCancel(base);
  f->ctx = fctx;
  // The dial runs only in the request loop, which is Process itself.
  auto oc = std::make_shared<outboundConn>(
      fctx, [&dialer, fctx = fctx, dest] { return dialer.Dial(fctx, dest); });

  if (target.Network == common::net::TCP) {
    f->clientReader = std::make_shared<pio::TCPReader>(link.Reader);
    f->clientWriter = std::make_shared<pio::TCPWriter>(link.Writer);
  } else {
    f->clientReader = std::make_shared<pio::UDPReader>(link.Reader);
    f->clientWriter = std::make_shared<pio::UDPWriter>(link.Writer);
  }
  if (dest.Network == common::net::TCP) {
    f->upstreamReader = std::make_shared<pio::TCPReader>(buf::NewReader(oc));
  } else {
    // One read of the connection is one message.
    f->upstreamReader = std::make_shared<pio::UDPReader>(std::make_shared<buf::PacketReader>(oc));
  }
  f->upstreamWriter = dest.Network == common::net::TCP
                          ? std::shared_ptr<pio::MessageWriter>(
                                std::make_shared<pio::TCPWriter>(buf::NewWriter(oc)))
                          : std::make_shared<pio::UDPWriter>(buf::NewWriter(oc));
  f->ownLink = ownLinkVerifier_ && ownLinkVerifier_->IsOwnLink(fctx);

  auto in = link.Reader;
  f->timer = common::signal::CancelAfterInactivity(
      fctx,
      [cancel = cancel, oc, in] {
        cancel();
        oc->Close();
        transport::InterruptEnd(in.get());
      },
      timeout_, *clock_);

  error err = requestLoop(f);
  f->timer->SetTimeout(common::clock::Duration::zero());
  // The timer has cut off what the response loop waits for; it ends before
  // the handler finishes the link.
  if (f->responseEnd) common::signal::Wait(f->responseEnd->Wait());
  if (!err) {
    tivane::platform::sync::MutexLock lock(f->mu);
    err = f->responseErr;
  }
  if (err) return errors::New("connection ends")->Base(err);
  return nullptr;
}

void LinkConfig() { (void)kRegistered; }

}  // namespace korrin::proxy::dns
