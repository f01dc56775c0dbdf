#include "proxy/dns/dns.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "common/errors/errors.h"
#include "common/geodata/domain_registry.h"
#include "common/session/session.h"
#include "common/signal/activity_timer.h"
#include "core/core.h"
#include "platform/dns/message.h"
#include "platform/dns/parser.h"
#include "transport/link.h"

namespace korrin::proxy::dns {

namespace errors = common::errors;
namespace pdns = tivane::platform::dns;
namespace pio = common::protocol::dns;

namespace {

const int kRegistered = [] {
  common::Must(common::RegisterConfig<Config>(
      [](const Context& ctx, const google::protobuf::Message& m) -> Result<common::ObjectPtr> {
        auto h = std::make_shared<Handler>();
        std::weak_ptr<Handler> weak = h;
        Config config = static_cast<const Config&>(m);
        error e = core::RequireFeatures<features::dns::Client, features::policy::Manager>(
            ctx, [weak, config](std::shared_ptr<features::dns::Client> c,
                                std::shared_ptr<features::policy::Manager> pm) -> error {
              auto h = weak.lock();
              return h ? h->Init(config, std::move(c), std::move(pm)) : nullptr;
            });
        if (e) return e;
        return common::ObjectPtr(h);
      }));
  return 0;
}();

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

// Hijacked lookups of one flow: at most kMaxLookupsPerFlow at once, all
// joined before the flow ends.
class Lookups {
 public:
  ~Lookups() {
    std::list<std::jthread> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    all.clear();  // joins
  }
  // False when no thread could be made: the query goes unanswered.
  template <class F>
  bool Go(F&& f) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return running_ < kMaxLookupsPerFlow; });
    ++running_;
    // Threads that ended are joined here, so the list stays short.
    std::erase_if(threads_, [&](std::jthread& t) { return finished_.contains(t.get_id()); });
    finished_.clear();
    try {
      threads_.emplace_back([this, f = std::forward<F>(f)] {
        try {
          f();
        } catch (const std::system_error&) {
          // The lookup ran out of threads further down: it goes unanswered.
        }
        std::lock_guard lock(mu_);
        --running_;
        finished_.insert(std::this_thread::get_id());
        room_.notify_one();
      });
    } catch (const std::system_error&) {
      --running_;
      return false;
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable room_;
  std::size_t running_ = 0;                // guarded by mu_
  std::list<std::jthread> threads_;        // guarded by mu_
  std::set<std::thread::id> finished_;     // guarded by mu_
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
    errors::LogInfoInner(Context(), MakeError(p.error().message()), "parser start");
    return std::nullopt;
  }
  auto q = p->NextQuestion();
  if (!q) {
    errors::LogInfoInner(Context(), MakeError(q.error().message()), "question");
    return std::nullopt;
  }
  return ParsedQuery{p->header().id, static_cast<std::uint16_t>(q->type), q->name};
}

error Handler::Init(const Config& config, std::shared_ptr<features::dns::Client> client,
                    std::shared_ptr<features::policy::Manager> policy) {
  client_ = std::move(client);
  timeout_ = (policy ? policy->ForLevel(config.user_level()) : features::policy::SessionDefault())
                 .Timeouts.ConnectionIdle;
  // The engine sends an empty endpoint, which rewrites nothing; only relayed
  // queries would use a real one, and relaying is not offered.
  if (config.has_rewrite_server()) {
    const auto& rs = config.rewrite_server();
    if (rs.has_address() || rs.port() != 0 || rs.network() != common::net::Unknown) {
      return errors::New("rewrite server is not supported");
    }
  }
  for (const DNSRuleConfig& rc : config.rule()) {
    DNSRule r;
    r.action = rc.action();
    if (r.action == Direct) return errors::New("direct relay is not supported");
    if (r.action != Drop && r.action != Return && r.action != Hijack) return errors::New("unknown rule action");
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

void Handler::handleIPQuery(const ParsedQuery& q, pio::MessageWriter& w) const {
  features::dns::IPOption opt{q.type == kTypeA, q.type == kTypeAAAA, true};
  const std::string domain = q.name.ToString();
  features::dns::LookupResult r = client_->LookupIP(domain, opt);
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
  auto packed = pio::PackMessage(m);
  if (!packed.ok()) {
    errors::LogErrorInner(Context(), packed.err(), "DNS response message too large");
    return;
  }
  if (error e = w.WriteMessage(std::move(*packed))) errors::LogInfoInner(Context(), e, "write IP answer");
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

error Handler::Process(const Context& ctx, transport::Link link, transport::internet::Dialer&) {
  auto outs = common::session::OutboundsFromContext(ctx);
  if (outs.empty() || outs.back()->Target.Network == common::net::Unknown) {
    return errors::New("invalid outbound");
  }
  auto ob = outs.back();
  ob->Name = "dns";
  const common::net::Destination dest = ob->Target;
  errors::LogInfo(ctx, "handling DNS traffic to ", dest.String());

  std::unique_ptr<pio::MessageReader> reader;
  std::unique_ptr<pio::MessageWriter> writer;
  if (dest.Network == common::net::TCP) {
    reader = std::make_unique<pio::TCPReader>(link.Reader);
    writer = std::make_unique<pio::TCPWriter>(link.Writer);
  } else {
    reader = std::make_unique<pio::UDPReader>(link.Reader);
    writer = std::make_unique<pio::UDPWriter>(link.Writer);
  }
  Context base = common::session::TimeoutOnlyFromContext(ctx) ? Context() : ctx;
  auto [fctx, cancel] = common::context::WithCancel(base);
  auto in = link.Reader;
  auto timer = common::signal::CancelAfterInactivity(
      fctx, [cancel = cancel, in] {
        cancel();
        transport::InterruptEnd(in.get());
      },
      timeout_, *clock_);

  error result;
  {
    Lookups lookups;
    for (;;) {
      pio::MessageResult got = reader->ReadMessage();
      if (got.err) {
        if (got.err != io::ErrEOF() && !fctx.Err()) result = errors::New("connection ends")->Base(got.err);
        break;
      }
      timer->Update();
      auto q = parseQuery(got.msg->Bytes());
      got.msg.reset();
      if (!q) continue;
      const std::string domain = q->name.ToString();
      auto [action, rCode] = applyRules(q->type, domain);
      const std::string type = pdns::TypeName(static_cast<pdns::Type>(q->type));
      error e;
      if (action == Drop) {
        errors::LogInfo(ctx, "blocked type ", type, " query for domain ", domain);
      } else if (action == Return) {
        errors::LogInfo(ctx, "rejected type ", type, " query for domain ", domain);
        e = rejectNonIPQuery(*q, *writer, rCode);
      } else if (q->type != kTypeA && q->type != kTypeAAAA) {
        errors::LogError(ctx, "can only hijack A/AAAA records");
        e = rejectNonIPQuery(*q, *writer, rCode);
      } else {
        pio::MessageWriter* w = writer.get();
        if (!lookups.Go([this, q = *q, w] { handleIPQuery(q, *w); })) {
          errors::LogWarning(ctx, "cannot start a task for the query for ", domain, ", dropped");
        }
      }
      if (e) {
        result = errors::New("connection ends")->Base(e);
        break;
      }
    }
    timer->SetTimeout(common::clock::Duration::zero());
  }  // every lookup has written (or failed to) before the handler finishes the link
  return result;
}

void LinkConfig() { (void)kRegistered; }

}  // namespace korrin::proxy::dns
