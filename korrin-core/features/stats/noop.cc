#include "common/errors/errors.h"
#include "features/stats/stats.h"

namespace korrin::features::stats {
namespace {
error NotImplemented() { return common::errors::New("not implemented"); }
}  // namespace

Result<std::shared_ptr<Channel>> NoopManager::GetOrRegisterChannel(const std::string&) {
  return NotImplemented();
}
Result<std::shared_ptr<Counter>> NoopManager::GetOrRegisterCounter(const std::string&) {
  return NotImplemented();
}
Result<std::shared_ptr<OnlineMap>> NoopManager::GetOrRegisterOnlineMap(const std::string&) {
  return NotImplemented();
}
Result<std::shared_ptr<Channel>> NoopManager::RegisterChannel(const std::string&) {
  return NotImplemented();
}
Result<std::shared_ptr<Counter>> NoopManager::RegisterCounter(const std::string&) {
  return NotImplemented();
}
Result<std::shared_ptr<OnlineMap>> NoopManager::RegisterOnlineMap(const std::string&) {
  return NotImplemented();
}

}  // namespace korrin::features::stats
