#include "features/routing/routing.h"

namespace korrin::features::routing {

error DefaultRouter::AddRule(const common::serial::TypedMessage&, bool) {
  return common::ErrNotEnoughInfo();
}

Result<std::shared_ptr<Route>> DefaultRouter::PickRoute(const Context&) {
  return common::ErrNotEnoughInfo();
}

error DefaultRouter::RemoveRule(const std::string&) { return common::ErrNotEnoughInfo(); }

}  // namespace korrin::features::routing
