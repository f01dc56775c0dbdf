#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "common/base/error_value.h"
#include "common/base/lifecycle.h"
#include "common/base/result.h"
#include "common/context/context.h"

namespace korrin::common {

// A list of closables closed as one; all are closed, failures combined.
class ChainedClosable final : public Closable {
 public:
  explicit ChainedClosable(std::vector<std::shared_ptr<Closable>> c) : items_(std::move(c)) {}
  error Close() override;

 private:
  std::vector<std::shared_ptr<Closable>> items_;
};

using ConfigCreator =
    std::function<Result<ObjectPtr>(const Context&, const google::protobuf::Message&)>;

// Adds the creator under the message type's full name. A second creator for a
// type is refused ("<type> is already registered"); the first stays.
error RegisterConfig(std::string_view full_name, ConfigCreator creator);
template <class Msg>
error RegisterConfig(ConfigCreator creator) {
  return RegisterConfig(Msg::descriptor()->full_name(), std::move(creator));
}

// Runs the creator registered for the message's type.
Result<ObjectPtr> CreateObject(const Context& ctx, const google::protobuf::Message& config);

// Stops the process when err is set: only a programming error gets here.
void Must(const error& err);
template <class T>
T Must2(Result<T> r) {
  Must(r.err());
  return std::move(r).value();
}

// Close of the object when it is closable, else success.
error Close(Object* obj);
inline error Close(const ObjectPtr& obj) { return Close(obj.get()); }
// Interrupt when interruptible, else Close when closable, else success.
error Interrupt(Object* obj);
inline error Interrupt(const ObjectPtr& obj) { return Interrupt(obj.get()); }
// Success for an absent object, else Close.
inline error CloseIfExists(Object* obj) { return obj ? Close(obj) : nullptr; }
inline error CloseIfExists(const ObjectPtr& obj) { return CloseIfExists(obj.get()); }

// "not enough information for making a decision"; compared by identity.
const error& ErrNotEnoughInfo();

}  // namespace korrin::common
