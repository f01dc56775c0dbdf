/*
 * Declares what the core expects of an inbound handler, which can be started, closed and asked for
 * its settings, and of the manager that keeps such handlers and finds or removes them by tag.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/serial/typed_message.h"
#include "features/feature.h"

namespace korrin::features::inbound {

class Handler : public common::Object, public common::Runnable {
 public:
  virtual std::string Tag() const = 0;
  virtual common::serial::TypedMessage ReceiverSettings() const = 0;
  virtual common::serial::TypedMessage ProxySettings() const = 0;
};

class Manager : public Feature {
 public:
  virtual error AddHandler(const Context& ctx, std::shared_ptr<Handler> h) = 0;
  virtual Result<std::shared_ptr<Handler>> GetHandler(const Context& ctx, const std::string& tag) = 0;
  virtual std::vector<std::shared_ptr<Handler>> ListHandlers(const Context& ctx) = 0;
  virtual error RemoveHandler(const Context& ctx, const std::string& tag) = 0;
  // Implementations inherit this identity, so a lookup by the interface finds whichever one is
  // registered.
  FeatureType Type() const override { return TypeOf<Manager>(); }
};

}  // namespace korrin::features::inbound
