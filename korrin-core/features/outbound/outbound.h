#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/buf/link.h"
#include "common/serial/typed_message.h"
#include "features/feature.h"

namespace korrin::features::outbound {

class Handler : public common::Object, public common::Runnable {
 public:
  virtual std::string Tag() const = 0;
  // Serves one flow and returns when it ends.
  virtual void Dispatch(const Context& ctx, transport::Link link) = 0;
  virtual common::serial::TypedMessage SenderSettings() const = 0;
  virtual common::serial::TypedMessage ProxySettings() const = 0;
};

class Manager : public Feature {
 public:
  virtual error AddHandler(const Context& ctx, std::shared_ptr<Handler> h) = 0;
  virtual std::shared_ptr<Handler> GetDefaultHandler() = 0;
  virtual std::shared_ptr<Handler> GetHandler(const std::string& tag) = 0;
  virtual std::vector<std::shared_ptr<Handler>> ListHandlers(const Context& ctx) = 0;
  virtual error RemoveHandler(const Context& ctx, const std::string& tag) = 0;
  FeatureType Type() const override { return TypeOf<Manager>(); }
};

// A manager that can name its handlers by tag prefix.
class HandlerSelector {
 public:
  virtual ~HandlerSelector() = default;
  // The sorted tags of all handlers that begin with any of the selectors.
  virtual std::vector<std::string> Select(const std::vector<std::string>& selectors) = 0;
};

}  // namespace korrin::features::outbound
