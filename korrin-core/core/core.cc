/*
 * Builds a running instance from a configuration and manages its life. NewWithContext calls Init,
 * which creates the configured features, adds defaults for missing ones, wires up the system
 * dialer and then adds the inbound and outbound handlers; Start and Close then act on the whole
 * set. Features may arrive in any order: Resolve parks a callback until its dependencies exist,
 * and AddFeature releases it. resolve_mu_ guards that matching, status_mu_ the running state and
 * the late additions.
 */
#include "core/core.h"

#include <cstdio>
#include <cstdlib>

#include "common/cnc/connection.h"
#include "common/common.h"
#include "common/ctx/cone.h"
#include "common/errors/errors.h"
#include "common/platform/platform.h"
#include "common/serial/typed_message.h"
#include "features/dns/dns.h"
#include "features/dns/localdns/client.h"
#include "features/inbound/inbound.h"
#include "features/instance.h"
#include "features/outbound/outbound.h"
#include "features/policy/manager.h"
#include "features/routing/dispatcher.h"
#include "features/routing/routing.h"
#include "features/stats/stats.h"
#include "transport/internet/dial_system.h"
#include "transport/internet/dns_skip_list.h"

namespace korrin::core {
namespace {

namespace errors = common::errors;

// For broken preconditions that a caller cannot recover from; errors in a configuration are
// returned instead.
[[noreturn]] void Fatal(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  std::abort();
}

}  // namespace

namespace detail {
void MissingParameters() { Fatal("Can't get all input parameters"); }
}  // namespace detail

std::string Version() {
  return std::to_string(kVersion[0]) + "." + std::to_string(kVersion[1]) + "." +
         std::to_string(kVersion[2]);
}

// Null when the context has no instance or the instance is already gone. The static cast relies on
// the key holding nothing but Instances, as the two functions below ensure for their part.
std::shared_ptr<Instance> FromContext(const Context& ctx) {
  // The key lives with the features so that transports can read it too.
  return std::static_pointer_cast<Instance>(features::InstanceFromContext(ctx).lock());
}

std::shared_ptr<Instance> MustFromContext(const Context& ctx) {
  auto inst = FromContext(ctx);
  if (!inst) Fatal("X is not in context.");
  return inst;
}

// Stores a weak pointer because the instance keeps such a context in ctx_ itself; a strong one
// would form a cycle and the instance would never be freed. A context that already leads to inst
// is returned unchanged.
Context ToContext(const Context& ctx, const std::shared_ptr<Instance>& inst) {
  if (FromContext(ctx) == inst) return ctx;
  return ctx.WithValue(features::kInstanceKey, std::weak_ptr<features::InstanceHandle>(inst));
}

// Starts from an empty context, so values, and any cancellation tied to ctx, do not carry over.
// Aborts when ctx has no live instance.
Context ToBackgroundDetachedContext(const Context& ctx) {
  return Context().WithValue(features::kInstanceKey,
                             std::weak_ptr<features::InstanceHandle>(MustFromContext(ctx)));
}

Result<std::shared_ptr<Instance>> Instance::NewWithContext(const Context& ctx,
                                                           const Config& config) {
  // Init calls shared_from_this, which works only once a shared pointer owns the object, so the
  // work cannot move into the constructor.
  auto inst = std::make_shared<Instance>(Key{});
  inst->ctx_ = ctx;
  if (error e = inst->Init(config)) {
    // What was made before the failure must not stay open.
    inst->CloseAll();
    return e;
  }
  return inst;
}

Instance::~Instance() = default;

error Instance::Init(const Config& config) {
  // Comes first so that features are created with current settings.
  if (error e = common::platform::ReloadEnvSettings()) {
    return errors::New("failed to reload environment settings")->Base(e);
  }
  bool cone = common::platform::NewEnvFlag("korrin.cone.disabled").GetValue(nullptr) != "true";
  // Must precede the loop below, as ctx_ is handed to each object created there. Cone is on unless
  // the variable is exactly "true".
  ctx_ = ToContext(ctx_.WithValue(common::ctx::kConeKey, cone), shared_from_this());

  for (const auto& app : config.app()) {
    auto msg = common::serial::GetInstance(app);
    if (!msg.ok()) return msg.err();
    auto obj = common::CreateObject(ctx_, **msg);
    if (!obj.ok()) return obj.err();
    // An object that is not a Feature is created without error but not kept here.
    if (auto f = std::dynamic_pointer_cast<features::Feature>(*obj)) {
      if (error e = AddFeature(std::move(f))) return e;
    }
  }

  // Runs after the configured apps, so a configured feature wins over its default; make is not
  // called when the type is present.
  auto add_default = [this](features::FeatureType t, auto make) -> error {
    if (GetFeature(t)) return nullptr;
    return AddFeature(make());
  };
  if (error e = add_default(features::TypeOf<features::dns::Client>(), [] {
        // Its name-server sockets obey the dial path's controllers and skip list.
        features::dns::localdns::Options o;
        o.controllers = transport::internet::DialerControllersSnapshot;
        o.is_skipped = transport::internet::IsSkippedDNSServer;
        return features::dns::localdns::New(std::move(o));
      })) {
    return e;
  }
  if (error e = add_default(features::TypeOf<features::policy::Manager>(),
                            [] { return std::make_shared<features::policy::DefaultManager>(); })) {
    return e;
  }
  if (error e = add_default(features::TypeOf<features::routing::Router>(),
                            [] { return std::make_shared<features::routing::DefaultRouter>(); })) {
    return e;
  }
  if (error e = add_default(features::TypeOf<features::stats::Manager>(),
                            [] { return std::make_shared<features::stats::NoopManager>(); })) {
    return e;
  }

  // Outbound dials resolve names and reach dialer proxies through these.
  transport::internet::InitSystemDialer(GetFeature<features::dns::Client>(),
                                        GetFeature<features::outbound::Manager>());

  {
    tivane::platform::sync::MutexLock lock(resolve_mu_);
    // Optional resolutions may stay parked, but a required one still waiting now means that a
    // feature is missing from the configuration.
    if (!pending_.empty()) return errors::New("not all dependencies are resolved.");
  }

  for (const auto& in : config.inbound()) {
    if (error e = AddInboundHandler(*this, in)) return e;
  }
  for (const auto& out : config.outbound()) {
    if (error e = AddOutboundHandler(*this, out)) return e;
  }
  return nullptr;
}

// The caller holds resolve_mu_. An empty dependency list is ready at once.
bool Instance::ReadyLocked(const Resolution& r) const {
  for (const auto& t : r.deps) {
    bool found = false;
    for (const auto& f : features_) {
      if (f->Type() == t) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// The callback runs on a copy of the list after the lock is released, so it may itself call
// Resolve or AddFeature without deadlocking.
error Instance::Resolve(Resolution r, bool optional) {
  FeatureList snapshot;
  {
    tivane::platform::sync::MutexLock lock(resolve_mu_);
    if (!ReadyLocked(r)) {
      (optional ? pending_optional_ : pending_).push_back(std::move(r));
      return nullptr;
    }
    snapshot = features_;
  }
  return r.run(snapshot);
}

error Instance::AddFeature(std::shared_ptr<features::Feature> f) {
  {
    tivane::platform::sync::MutexLock lock(status_mu_);
    // A feature added to a running instance is started at once and kept in late_, where GetFeature
    // does not look. A failed start is only logged; the feature still gets closed with the rest.
    if (running_) {
      if (error e = f->Start()) {
        errors::LogInfoInner(ctx_, e, "failed to start feature");
      }
      late_.push_back(std::move(f));
      return nullptr;
    }
  }
  std::vector<Resolution> ready;
  FeatureList snapshot;
  {
    tivane::platform::sync::MutexLock lock(resolve_mu_);
    features_.push_back(std::move(f));
    // Ready callbacks are moved out of the lists, so each runs once. One that needs DNS and policy
    // stays parked after DNS arrives and leaves when policy does.
    for (auto* list : {&pending_, &pending_optional_}) {
      std::vector<Resolution> keep;
      for (auto& r : *list) {
        if (ReadyLocked(r)) {
          ready.push_back(std::move(r));
        } else {
          keep.push_back(std::move(r));
        }
      }
      *list = std::move(keep);
    }
    snapshot = features_;
  }
  error last;
  for (auto& r : ready) last = r.run(snapshot);
  return last;
}

// The earliest added feature of a type wins.
std::shared_ptr<features::Feature> Instance::GetFeature(features::FeatureType t) const {
  for (const auto& f : features_) {
    if (f->Type() == t) return f;
  }
  return nullptr;
}

error Instance::Start() {
  tivane::platform::sync::MutexLock lock(status_mu_);
  running_ = true;
  // Features start in the order they were added, and the first failure ends the loop. status_mu_
  // is held throughout, so a Close on another thread waits.
  for (const auto& f : features_) {
    if (error e = f->Start()) return e;
  }
  errors::LogWarning(ctx_, "Korrin ", Version(), " started");
  return nullptr;
}

error Instance::Close() {
  tivane::platform::sync::MutexLock lock(status_mu_);
  running_ = false;
  std::string joined;
  // One failing feature does not keep the others from being closed; the messages are gathered into
  // a single error.
  for (const auto* list : {&features_, &late_}) {
    for (const auto& f : *list) {
      if (error e = f->Close()) joined += e->Error();
    }
  }
  late_.clear();
  // Passes the same client and manager that Init gave to InitSystemDialer. features_ is not
  // cleared, so both can still be looked up here.
  transport::internet::ReleaseSystemDialer(GetFeature<features::dns::Client>().get(),
                                           GetFeature<features::outbound::Manager>().get());
  if (joined.empty()) return nullptr;
  return errors::New("failed to close all features")->Base(errors::New(joined));
}

// Drops the error because the caller already has the one from Init to report.
void Instance::CloseAll() { (void)Close(); }

bool Instance::IsRunning() const {
  tivane::platform::sync::MutexLock lock(status_mu_);
  return running_;
}

// Puts the instance into the context, so the new object can find it through FromContext.
Result<common::ObjectPtr> CreateObject(Instance& inst, const google::protobuf::Message& config) {
  return common::CreateObject(ToContext(inst.ctx(), inst.shared_from_this()), config);
}

namespace {
// Shared path for both directions: build the object from its config, check its kind, and pass it
// to the manager. A missing manager aborts the process, while an object of the wrong kind is an
// ordinary error.
template <class Manager, class Handler, class Config>
error AddHandler(Instance& inst, const Config& config, const char* wrong_kind) {
  auto manager = inst.GetFeature<Manager>();
  if (!manager) Fatal("handler manager is not registered");
  auto obj = CreateObject(inst, config);
  if (!obj.ok()) return obj.err();
  auto handler = std::dynamic_pointer_cast<Handler>(*obj);
  if (!handler) return errors::New(wrong_kind);
  return manager->AddHandler(inst.ctx(), std::move(handler));
}
}  // namespace

error AddInboundHandler(Instance& inst, const InboundHandlerConfig& config) {
  return AddHandler<features::inbound::Manager, features::inbound::Handler>(
      inst, config, "not an InboundHandler");
}

error AddOutboundHandler(Instance& inst, const OutboundHandlerConfig& config) {
  return AddHandler<features::outbound::Manager, features::outbound::Handler>(
      inst, config, "not an OutboundHandler");
}

// Joins the two ends of a dispatched link into one connection: what the caller writes goes to
// link->Writer, what it reads comes from link->Reader. Any network other than TCP gets the UDP
// form of the output.
Result<std::shared_ptr<common::net::Conn>> Dial(const Context& ctx, Instance& inst,
                                                const common::net::Destination& dest) {
  namespace cnc = common::cnc;
  Context c = ToContext(ctx, inst.shared_from_this());
  auto dispatcher = inst.GetFeature<features::routing::Dispatcher>();
  if (!dispatcher) {
    return error(errors::New("routing.Dispatcher is not registered in Korrin core"));
  }
  auto link = dispatcher->Dispatch(c, dest);
  if (!link.ok()) return link.err();
  return std::shared_ptr<common::net::Conn>(cnc::NewConnection(
      cnc::ConnectionInputMulti(link->Writer),
      dest.Network == common::net::TCP ? cnc::ConnectionOutputMulti(link->Reader)
                                       : cnc::ConnectionOutputMultiUDP(link->Reader)));
}

}  // namespace korrin::core
