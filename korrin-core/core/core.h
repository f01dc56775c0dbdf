#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/base/result.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "core/config.pb.h"
#include "features/feature.h"
#include "features/instance.h"
#include "platform/sync/sync.h"

namespace korrin::core {

// 26.10.31; the same three numbers open the REALITY session id.
inline constexpr std::uint8_t kVersion[3] = {26, 10, 31};
std::string Version();

// The running proxy core: owns its features, wires them through feature
// resolution and starts and closes them as one unit.
class Instance final : public features::Feature,
                       public features::InstanceHandle,
                       public std::enable_shared_from_this<Instance> {
 public:
  // Builds an instance from its configuration; on failure every feature made
  // so far is closed again.
  static Result<std::shared_ptr<Instance>> NewWithContext(const Context& ctx, const Config& config);
  ~Instance() override;

  // Registers a feature and runs the resolutions it completes. On a running
  // instance the feature is started at once (and closed with the instance).
  error AddFeature(std::shared_ptr<features::Feature> f);
  // The first registered feature whose Type is t.
  std::shared_ptr<features::Feature> GetFeature(features::FeatureType t) const;
  template <class I>
  std::shared_ptr<I> GetFeature() const {
    return std::dynamic_pointer_cast<I>(GetFeature(features::TypeOf<I>()));
  }

  error Start() override;
  error Close() override;
  bool IsRunning() const override;
  features::FeatureType Type() const override { return features::TypeOf<Instance>(); }

  const Context& ctx() const { return ctx_; }

  using FeatureList = std::vector<std::shared_ptr<features::Feature>>;
  // A callback taking the features of the given interfaces, run once all exist;
  // it picks its parameters from the feature list it is given.
  struct Resolution {
    std::vector<features::FeatureType> deps;
    std::function<error(const FeatureList&)> run;
  };
  error Resolve(Resolution r, bool optional);

 private:
  struct Key {};

 public:
  explicit Instance(Key) {}

 private:
  error Init(const Config& config);
  bool ReadyLocked(const Resolution& r) const;
  void CloseAll();

  mutable tivane::platform::sync::Mutex status_mu_;
  bool running_ GUARDED_BY(status_mu_) = false;
  mutable tivane::platform::sync::Mutex resolve_mu_;
  FeatureList features_;  // appended under resolve_mu_ before Start only
  std::vector<Resolution> pending_ GUARDED_BY(resolve_mu_);
  std::vector<Resolution> pending_optional_ GUARDED_BY(resolve_mu_);
  // Features added while running: started then, closed with the instance.
  FeatureList late_ GUARDED_BY(status_mu_);
  Context ctx_;
};

// The instance a context carries, or none.
std::shared_ptr<Instance> FromContext(const Context& ctx);
// The same; a context without one is a programming error.
std::shared_ptr<Instance> MustFromContext(const Context& ctx);
Context ToContext(const Context& ctx, const std::shared_ptr<Instance>& inst);
// A fresh context that carries only the instance of ctx.
Context ToBackgroundDetachedContext(const Context& ctx);

namespace detail {
[[noreturn]] void MissingParameters();

template <class I>
std::shared_ptr<I> FirstImplementing(const Instance::FeatureList& fs) {
  for (const auto& f : fs) {
    if (auto p = std::dynamic_pointer_cast<I>(f)) return p;
  }
  MissingParameters();
}

template <class... Is, class F>
Instance::Resolution MakeResolution(F&& callback) {
  return Instance::Resolution{
      {features::TypeOf<Is>()...},
      [cb = std::forward<F>(callback)](const Instance::FeatureList& fs) -> error {
        if constexpr (std::is_void_v<decltype(cb(FirstImplementing<Is>(fs)...))>) {
          cb(FirstImplementing<Is>(fs)...);
          return nullptr;
        } else {
          return cb(FirstImplementing<Is>(fs)...);
        }
      }};
}
}  // namespace detail

// Runs callback(std::shared_ptr<Is>...) once a feature of every interface is
// registered: at once when they all are (returning its error), else later.
template <class... Is, class F>
error RequireFeatures(const Context& ctx, F&& callback);
template <class... Is, class F>
error OptionalFeatures(const Context& ctx, F&& callback);

// Creates the object of a configuration message with this instance in context.
Result<common::ObjectPtr> CreateObject(Instance& inst, const google::protobuf::Message& config);
error AddInboundHandler(Instance& inst, const InboundHandlerConfig& config);
error AddOutboundHandler(Instance& inst, const OutboundHandlerConfig& config);

// A connection to dest through the instance's own routing: the dispatcher's
// link seen as a stream connection (a byte stream for TCP, one datagram per
// read otherwise). Closing it closes the link's writer.
Result<std::shared_ptr<common::net::Conn>> Dial(const Context& ctx, Instance& inst,
                                                const common::net::Destination& dest);

template <class... Is, class F>
error RequireFeatures(const Context& ctx, F&& callback) {
  return MustFromContext(ctx)->Resolve(detail::MakeResolution<Is...>(std::forward<F>(callback)),
                                       false);
}

template <class... Is, class F>
error OptionalFeatures(const Context& ctx, F&& callback) {
  return MustFromContext(ctx)->Resolve(detail::MakeResolution<Is...>(std::forward<F>(callback)),
                                       true);
}

// obj, once init(*obj, std::shared_ptr<Is>...) has run or is scheduled for
// when the features are registered. The wait holds obj weakly, so that an
// object dropped before its features come is not kept alive by it.
template <class... Is, class T, class F>
Result<std::shared_ptr<T>> InitWithFeatures(const Context& ctx, std::shared_ptr<T> obj, F init) {
  std::weak_ptr<T> weak = obj;
  error e = RequireFeatures<Is...>(
      ctx, [weak, init = std::move(init)](std::shared_ptr<Is>... fs) -> error {
        auto o = weak.lock();
        return o ? init(*o, std::move(fs)...) : nullptr;
      });
  if (e) return e;
  return obj;
}

}  // namespace korrin::core
