#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/signal/chan.h"
#include "features/feature.h"
#include "features/stats/counter.h"

namespace korrin::features::stats {

class Channel : public common::Runnable {
 public:
  using Subscription = std::shared_ptr<common::signal::Chan<std::any>>;
  virtual void Publish(const Context& ctx, std::any msg) = 0;
  virtual Result<Subscription> Subscribe() = 0;
  virtual std::vector<Subscription> Subscribers() = 0;
  virtual error Unsubscribe(const Subscription& s) = 0;
};

class OnlineMap {
 public:
  virtual ~OnlineMap() = default;
  virtual void AddIP(const std::string& ip) = 0;
  virtual int Count() = 0;
  virtual void ForEach(const std::function<bool(const std::string&, std::int64_t)>& visit) = 0;
  virtual void RemoveIP(const std::string& ip) = 0;
};

class Manager : public Feature {
 public:
  virtual std::vector<std::string> GetAllOnlineUsers() = 0;
  virtual std::shared_ptr<Channel> GetChannel(const std::string& name) = 0;
  virtual std::shared_ptr<Counter> GetCounter(const std::string& name) = 0;
  virtual std::shared_ptr<OnlineMap> GetOnlineMap(const std::string& name) = 0;
  virtual Result<std::shared_ptr<Channel>> GetOrRegisterChannel(const std::string& name) = 0;
  virtual Result<std::shared_ptr<Counter>> GetOrRegisterCounter(const std::string& name) = 0;
  virtual Result<std::shared_ptr<OnlineMap>> GetOrRegisterOnlineMap(const std::string& name) = 0;
  virtual Result<std::shared_ptr<Channel>> RegisterChannel(const std::string& name) = 0;
  virtual Result<std::shared_ptr<Counter>> RegisterCounter(const std::string& name) = 0;
  virtual Result<std::shared_ptr<OnlineMap>> RegisterOnlineMap(const std::string& name) = 0;
  virtual error UnregisterChannel(const std::string& name) = 0;
  virtual error UnregisterCounter(const std::string& name) = 0;
  virtual error UnregisterOnlineMap(const std::string& name) = 0;
  virtual void VisitCounters(const std::function<bool(const std::string&, Counter&)>& visit) = 0;
  virtual void VisitOnlineMaps(const std::function<bool(const std::string&, OnlineMap&)>& visit) = 0;
  FeatureType Type() const override { return TypeOf<Manager>(); }
};

// The statistics manager that counts nothing: registering fails with "not
// implemented", lookups find nothing.
class NoopManager final : public Manager {
 public:
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  std::vector<std::string> GetAllOnlineUsers() override { return {}; }
  std::shared_ptr<Channel> GetChannel(const std::string&) override { return nullptr; }
  std::shared_ptr<Counter> GetCounter(const std::string&) override { return nullptr; }
  std::shared_ptr<OnlineMap> GetOnlineMap(const std::string&) override { return nullptr; }
  Result<std::shared_ptr<Channel>> GetOrRegisterChannel(const std::string&) override;
  Result<std::shared_ptr<Counter>> GetOrRegisterCounter(const std::string&) override;
  Result<std::shared_ptr<OnlineMap>> GetOrRegisterOnlineMap(const std::string&) override;
  Result<std::shared_ptr<Channel>> RegisterChannel(const std::string&) override;
  Result<std::shared_ptr<Counter>> RegisterCounter(const std::string&) override;
  Result<std::shared_ptr<OnlineMap>> RegisterOnlineMap(const std::string&) override;
  error UnregisterChannel(const std::string&) override { return nullptr; }
  error UnregisterCounter(const std::string&) override { return nullptr; }
  error UnregisterOnlineMap(const std::string&) override { return nullptr; }
  void VisitCounters(const std::function<bool(const std::string&, Counter&)>&) override {}
  void VisitOnlineMaps(const std::function<bool(const std::string&, OnlineMap&)>&) override {}
};

}  // namespace korrin::features::stats
