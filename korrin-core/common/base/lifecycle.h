#pragma once

#include <memory>

#include "common/base/error_value.h"

namespace korrin::common {

// Root of every object the configuration registry makes, so that the generic
// close and interrupt can ask what an object offers.
class Object {
 public:
  virtual ~Object() = default;
};
using ObjectPtr = std::shared_ptr<Object>;

class Closable {
 public:
  virtual ~Closable() = default;
  virtual error Close() = 0;
};

class Runnable : public Closable {
 public:
  virtual error Start() = 0;
};

class Interruptible {
 public:
  virtual ~Interruptible() = default;
  virtual void Interrupt() = 0;
};

}  // namespace korrin::common
