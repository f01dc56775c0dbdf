#pragma once

#include <typeindex>

#include "common/common.h"

namespace korrin::features {

// Names one feature interface; equal exactly when they name the same one.
using FeatureType = std::type_index;

template <class Interface>
FeatureType TypeOf() {
  return std::type_index(typeid(Interface));
}

// Every object the core instance manages: started and closed as one unit,
// found by the identity of the interface it is registered under.
class Feature : public common::Object, public common::Runnable {
 public:
  virtual FeatureType Type() const = 0;
};

}  // namespace korrin::features
