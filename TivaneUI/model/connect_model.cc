/*
 * Finds the connected location by its id among the account's supported locations; without an
 * account or a match there is none.
 */
#include "TivaneUI/model/connect_model.h"

namespace tivane::ui {

std::vector<kit::Location> ConnectModel::locations() const {
  const auto& a = state().account;
  if (!a) return {};
  return a->supportedLocations();
}

std::optional<kit::Location> ConnectModel::connectedLocation() const {
  const auto& id = state().connection.locationId;
  if (!id) return std::nullopt;
  for (auto& l : locations())
    if (l.id == *id) return l;
  return std::nullopt;
}

}  // namespace tivane::ui
