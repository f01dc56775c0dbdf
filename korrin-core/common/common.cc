/*
 * Maps protobuf message names to creators that build objects from configs, and closes or
 * interrupts objects according to the interfaces they turn out to implement. RegisterConfig must
 * have run for a type before CreateObject can find it.
 */
#include "common/common.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/errors/errors.h"

namespace korrin::common {
namespace {
// Filled at start-up before any instance exists, read without a lock after.
std::map<std::string, ConfigCreator, std::less<>>& Registry() {
  // Built on first call, so registration from another file's static initialiser finds it ready.
  static std::map<std::string, ConfigCreator, std::less<>> r;
  return r;
}
}  // namespace

error ChainedClosable::Close() {
  std::vector<error> errs;
  // A failed close does not stop the rest, and an empty item counts as success.
  for (auto& c : items_) errs.push_back(c ? c->Close() : nullptr);
  return errors::Combine(errs);
}

error RegisterConfig(std::string_view full_name, ConfigCreator creator) {
  // A duplicate name leaves the first creator in place and returns an error.
  auto [it, inserted] = Registry().try_emplace(std::string(full_name), std::move(creator));
  if (!inserted) return errors::New(std::string(full_name), " is already registered");
  return nullptr;
}

Result<ObjectPtr> CreateObject(const Context& ctx, const google::protobuf::Message& config) {
  const std::string& name = config.GetDescriptor()->full_name();
  auto it = Registry().find(name);
  if (it == Registry().end()) return error(errors::New(name, " is not registered"));
  return it->second(ctx, config);
}

void Must(const error& err) {
  if (!err) return;
  std::fprintf(stderr, "korrin: fatal: %s\n", err->Error().c_str());
  std::fflush(stderr);
  std::abort();
}

error Close(Object* obj) {
  // A null object, or one that is not Closable, counts as closed.
  if (auto* c = dynamic_cast<Closable*>(obj)) return c->Close();
  return nullptr;
}

error Interrupt(Object* obj) {
  // Interrupt is preferred and reports no error; an object without it is closed instead, and that
  // result is returned.
  if (auto* i = dynamic_cast<Interruptible*>(obj)) {
    i->Interrupt();
    return nullptr;
  }
  return Close(obj);
}

const error& ErrNotEnoughInfo() {
  // Never destroyed: tasks still running at exit may compare against it.
  static const error* const e = new error(errors::New("not enough information for making a decision"));
  return *e;
}

}  // namespace korrin::common
