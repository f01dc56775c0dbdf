/*
 * Picks the outbound for each flow, either through a script or by taking the first rule whose
 * conditions hold, and manages the rules and balancers behind that choice. Init must come first,
 * as it stores the dependencies and publishes the first lists; Start then sets up the script, if
 * there is one, and Close shuts it down. Writers serialize on mu_, build complete new lists and
 * swap them in, while picks load the current list without that lock and keep it alive through a
 * shared pointer. Rules hold their balancers the same way, so a pick in progress can finish on a
 * list that has just been replaced.
 */
#include "app/router/router.h"

#include <set>

#include "app/router/script.h"
#include "common/errors/errors.h"
#include "common/serial/typed_message.h"
#include "core/core.h"
#include "features/routing/dns/context.h"

namespace korrin::app::router {

namespace errors = common::errors;
namespace net = common::net;

namespace {

// Registration happens while static objects are initialized. The router is initialized through the
// callback, which receives the three features it depends on and holds its own copy of the
// configuration.
const bool kRegistered =
    common::RegisterCreator<Config>([](const korrin::Context& ctx, const Config& config) {
      return core::InitWithFeatures<features::dns::Client, features::outbound::Manager,
                                    features::routing::Dispatcher>(
          ctx, std::make_shared<Router>(),
          [config, ctx](Router& r, std::shared_ptr<features::dns::Client> d,
                        std::shared_ptr<features::outbound::Manager> o,
                        std::shared_ptr<features::routing::Dispatcher> disp) {
            return r.Init(ctx, config, std::move(d), std::move(o), std::move(disp));
          });
    });

}  // namespace

// Calling this from another source file makes the linker keep this object file when it comes from
// a static library, and with it the registration above.
void LinkConfig() { (void)kRegistered; }

// Routes made by ListRule carry no context, so each forwarded getter falls back to an empty value
// when ctx_ is null.
#define KORRIN_ROUTE_FORWARD(type, name, empty) \
  type Route::name() const { return ctx_ ? ctx_->name() : empty; }
const std::optional<std::map<std::string, std::string>>* Route::GetAttributes() const {
  return ctx_ ? ctx_->GetAttributes() : nullptr;
}
KORRIN_ROUTE_FORWARD(std::string, GetInboundTag, std::string())
KORRIN_ROUTE_FORWARD(std::vector<net::Address>, GetLocalIPs, std::vector<net::Address>())
KORRIN_ROUTE_FORWARD(net::Port, GetLocalPort, net::Port())
KORRIN_ROUTE_FORWARD(net::Network, GetNetwork, net::Unknown)
KORRIN_ROUTE_FORWARD(std::string, GetProtocol, std::string())
KORRIN_ROUTE_FORWARD(bool, GetSkipDNSResolve, false)
KORRIN_ROUTE_FORWARD(std::vector<net::Address>, GetSourceIPs, std::vector<net::Address>())
KORRIN_ROUTE_FORWARD(net::Port, GetSourcePort, net::Port())
KORRIN_ROUTE_FORWARD(std::string, GetTargetDomain, std::string())
KORRIN_ROUTE_FORWARD(std::vector<net::Address>, GetTargetIPs, std::vector<net::Address>())
KORRIN_ROUTE_FORWARD(net::Port, GetTargetPort, net::Port())
KORRIN_ROUTE_FORWARD(std::string, GetUser, std::string())
KORRIN_ROUTE_FORWARD(std::uint16_t, GetVlessRoute, 0)
#undef KORRIN_ROUTE_FORWARD

error Router::Init(const korrin::Context& ctx, const Config& config,
                   std::shared_ptr<features::dns::Client> dns,
                   std::shared_ptr<features::outbound::Manager> ohm,
                   std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  ctx_ = ctx;
  dns_ = std::move(dns);
  ohm_ = std::move(ohm);
  dispatcher_ = std::move(dispatcher);
  strategy_ = config.domain_strategy();
  if (!config.script().empty()) {
    // A script that does not compile ends Init here, before rules or webhooks are created.
    auto program = common::lua::Compile(config.script());
    if (!program.ok()) return errors::New("failed to prepare routing script")->Base(program.err());
    script_ = std::make_unique<ScriptEngine>(*program);
  }
  // Empty lists are published first because ReloadRules dereferences the current ones, and a
  // failed first load then still leaves valid lists in place.
  rules_.store(std::make_shared<const RuleList>());
  balancers_.store(std::make_shared<const BalancerMap>());
  return ReloadRules(config, false);
}

Router::Router() = default;
Router::~Router() = default;

error Router::Start() {
  if (!script_) return nullptr;
  // Scripts pick through the balancer map current at each call.
  BalancerLookup balancers = [this](const std::string& tag) {
    auto b = FindBalancer(tag);
    if (!b) return BalancerPick{};
    auto picked = b->PickOutbound();
    return picked.ok() ? BalancerPick{true, *picked, nullptr} : BalancerPick{true, "", picked.err()};
  };
  // The lookup holds a plain pointer to this router, so the script engine must not call it after
  // the router is gone.
  if (error e = script_->start(ctx_, dns_, std::move(balancers))) {
    return errors::New("failed to initialize routing script")->Base(e);
  }
  return nullptr;
}

namespace {

void CloseWebhooks(const RuleList& rules) {
  for (const auto& r : rules) {
    if (r->Webhook) (void)r->Webhook->Close();
  }
}

}  // namespace

error Router::ReloadRules(const Config& config, bool should_append) {
  // Held for the whole rebuild, so two reloads, or a reload and a RemoveRule, cannot start from
  // the same list and lose one of the changes.
  tivane::platform::sync::MutexLock lock(mu_);
  auto current = Rules();
  auto currentBalancers = balancers_.load();
  auto next = std::make_shared<RuleList>();
  auto balancers = std::make_shared<BalancerMap>();
  std::set<std::string> used;
  // Appending copies the pointers, not the rules, so existing rules and balancers keep their
  // state. Their tags also count for the duplicate checks below.
  if (should_append) {
    *next = *current;
    *balancers = *currentBalancers;
    for (const auto& r : *current) used.insert(r->RuleTag);
  }
  for (const auto& br : config.balancing_rule()) {
    // The plain returns in this loop are enough, since no webhook notifier has been made yet and
    // nothing has been published.
    if (balancers->count(br.tag())) return errors::New("duplicate balancer tag");
    auto b = Build(br, ohm_, dispatcher_.lock());
    if (!b.ok()) return b.err();
    (*b)->InjectContext(ctx_);
    balancers->emplace(br.tag(), *b);
  }
  // Notifiers made for a load that fails are closed again.
  std::vector<std::shared_ptr<WebhookNotifier>> made;
  auto fail = [&](error e) {
    for (auto& w : made) (void)w->Close();
    return e;
  };
  for (const auto& rr : config.rule()) {
    auto cond = BuildCondition(rr);
    if (!cond.ok()) return fail(cond.err());
    auto rule = std::make_shared<Rule>();
    rule->Cond = std::move(cond).value();
    rule->Tag = rr.tag();
    rule->RuleTag = rr.rule_tag();
    // Only non-empty rule tags must be unique. Appending a rule tagged "a" when "a" is already
    // loaded fails the whole call, while several untagged rules are fine.
    if (!rule->RuleTag.empty()) {
      if (used.count(rule->RuleTag)) return fail(errors::New("duplicate ruleTag ", rule->RuleTag));
      used.insert(rule->RuleTag);
    }
    if (rr.has_webhook()) {
      auto w = WebhookNotifier::New(&rr.webhook());
      if (!w.ok()) return fail(w.err());
      rule->Webhook = std::move(w).value();
      if (rule->Webhook) made.push_back(rule->Webhook);
    }
    if (rr.target_tag_case() == RoutingRule::kBalancingTag && !rr.balancing_tag().empty()) {
      // Balancers are built before the rules so that this lookup can find them. When appending, a
      // rule may also name a balancer from an earlier load.
      auto it = balancers->find(rr.balancing_tag());
      if (it == balancers->end()) return fail(errors::New("balancer ", rr.balancing_tag(), " not found"));
      rule->Balancer = it->second;
    }
    next->push_back(std::move(rule));
  }
  // Nothing can fail from here on. The two stores are separate steps, but a rule reaches its
  // balancer through its own pointer and not through this map.
  balancers_.store(std::move(balancers));
  rules_.store(std::move(next));
  // Old notifiers are closed only after the new list is visible. When appending, the old rules are
  // still in use, so theirs stay open.
  if (!should_append) CloseWebhooks(*current);
  return nullptr;
}

error Router::Close() {
  if (script_) script_->close();
  tivane::platform::sync::MutexLock lock(mu_);
  CloseWebhooks(*Rules());
  return nullptr;
}

// Takes no lock and returns a shared pointer, so the balancer stays usable after a reload has
// removed it from the map. Null means that the tag is unknown.
std::shared_ptr<Balancer> Router::FindBalancer(const std::string& tag) const {
  auto m = balancers_.load();
  auto it = m->find(tag);
  return it == m->end() ? nullptr : it->second;
}

Result<std::vector<std::string>> Router::GetPrincipleTarget(const std::string& tag) {
  auto b = FindBalancer(tag);
  if (!b) return errors::New("cannot find tag");
  // The strategy ranks only what the balancer selects at this moment, so the answer can differ
  // between calls.
  auto candidates = b->SelectOutbounds();
  if (!candidates.ok()) return errors::New("unable to select outbounds")->Base(candidates.err());
  return b->strategy().GetPrincipleTarget(*candidates);
}

error Router::SetOverrideTarget(const std::string& tag, const std::string& target) {
  auto b = FindBalancer(tag);
  if (!b) return errors::New("cannot find tag");
  // The override lives in the balancer object: it survives an append, which copies the pointer,
  // but not a full reload, which builds new balancers.
  b->Override().Put(target);
  return nullptr;
}

Result<std::string> Router::GetOverrideTarget(const std::string& tag) {
  auto b = FindBalancer(tag);
  if (!b) return errors::New("cannot find tag");
  return b->Override().Get();
}

error Router::AddRule(const common::serial::TypedMessage& tm, bool should_append) {
  auto msg = common::serial::GetInstance(tm);
  if (!msg.ok()) return msg.err();
  // The message type is known only at run time, so a message of another type is turned into an
  // error here.
  auto* c = dynamic_cast<const Config*>(msg->get());
  if (!c) return errors::New("AddRule: config type error");
  return ReloadRules(*c, should_append);
}

error Router::RemoveRule(const std::string& tag) {
  // Untagged rules all carry the empty tag, so accepting it would remove every one of them at
  // once.
  if (tag.empty()) return errors::New("empty tag name!");
  tivane::platform::sync::MutexLock lock(mu_);
  auto current = Rules();
  auto next = std::make_shared<RuleList>();
  RuleList removed;
  for (const auto& r : *current) {
    (r->RuleTag != tag ? *next : removed).push_back(r);
  }
  // An unknown tag is not an error: the same rules are published again and no webhook is closed.
  // Balancers are left in place even if no rule uses them any more.
  rules_.store(std::move(next));
  CloseWebhooks(removed);
  return nullptr;
}

std::vector<std::shared_ptr<features::routing::Route>> Router::ListRule() {
  std::vector<std::shared_ptr<features::routing::Route>> out;
  for (const auto& r : *Rules()) {
    // The null context marks a listed rule, not a picked one. For a rule with a balancer this
    // shows the configured tag and makes no pick.
    out.push_back(std::make_shared<Route>(nullptr, nullptr, r->Tag, r->RuleTag));
  }
  return out;
}

Result<std::shared_ptr<features::routing::Route>> Router::PickRoute(const Context& ctx) {
  // A configured script replaces the rules completely, so neither the list nor the domain strategy
  // is consulted.
  if (script_) return script_->pickRoute(ctx);
  const bool skip = ctx.GetSkipDNSResolve();
  std::unique_ptr<Context> resolving;
  const Context* view = &ctx;
  // In this mode all rules see the resolving context from the first test on, unless the flow asks
  // to skip DNS.
  if (strategy_ == Config::IpOnDemand && !skip) {
    resolving = std::make_unique<features::routing::dns::ResolvableContext>(ctx, dns_.get());
    view = resolving.get();
  }
  // Loaded once, so both passes below run over the same rules even if a reload happens in between.
  auto rules = Rules();
  auto answer = [&](const Rule& r) -> Result<std::shared_ptr<features::routing::Route>> {
    auto tag = r.GetTag();
    // A balancer that cannot pick ends the search with its error; later rules are not tried.
    if (!tag.ok()) return tag.err();
    // The webhook receives the original context, not the resolving one, and fires only once an
    // outbound tag is known.
    if (r.Webhook) r.Webhook->Fire(ctx, *tag);
    return std::shared_ptr<features::routing::Route>(
        std::make_shared<Route>(&ctx, std::move(resolving), *tag, r.RuleTag));
  };
  for (const auto& r : *rules) {
    if (r->Apply(*view)) return answer(*r);
  }
  // Second pass for flows with a domain. With an IP rule followed by a domain rule, a domain match
  // in the first pass wins, and the IP rule is tested against resolved addresses only if no rule
  // applied.
  if (strategy_ == Config::IpIfNonMatch && !skip && !ctx.GetTargetDomain().empty()) {
    resolving = std::make_unique<features::routing::dns::ResolvableContext>(ctx, dns_.get());
    for (const auto& r : *rules) {
      if (r->Apply(*resolving)) return answer(*r);
    }
  }
  // Reached when no rule applied, which callers see as this error and not as an empty route.
  return common::ErrNotEnoughInfo();
}

}  // namespace korrin::app::router
