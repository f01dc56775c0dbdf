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

// Stops the process when err is set: only a programming error gets here.
void Must(const error& err);

using ConfigCreator =
    std::function<Result<ObjectPtr>(const Context&, const google::protobuf::Message&)>;

// Adds the creator under the message type's full name. A second creator for a
// type is refused ("<type> is already registered"); the first stays.
error RegisterConfig(std::string_view full_name, ConfigCreator creator);
template <class Msg>
error RegisterConfig(ConfigCreator creator) {
  return RegisterConfig(Msg::descriptor()->full_name(), std::move(creator));
}

// The registration a library makes when it is loaded, written
//   const bool kRegistered = common::RegisterCreator<Config>(make);
// make takes (context, the message as Msg) and returns a Result of a
// shared_ptr to the object (or of an ObjectPtr). A refused registration is a
// programming error and stops the process.
template <class Msg, class F>
bool RegisterCreator(F make) {
  Must(RegisterConfig<Msg>(
      [make = std::move(make)](const Context& ctx,
                               const google::protobuf::Message& m) -> Result<ObjectPtr> {
        auto made = make(ctx, static_cast<const Msg&>(m));
        if (!made.ok()) return made.err();
        return ObjectPtr(std::move(made).value());
      }));
  return true;
}

// Runs the creator registered for the message's type.
Result<ObjectPtr> CreateObject(const Context& ctx, const google::protobuf::Message& config);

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
