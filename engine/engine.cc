/*
 * Takes parameter text through parsing, interface lookup and configuration, then builds, starts
 * and activates one core under the engine lock. Both start entries meet in start, which differs
 * only in whether an inherited descriptor is duplicated for the core. Instance and descriptor
 * enter the shared state only after activation has succeeded, so Stop and StackPath see either a
 * running core or none. RenderConfig shares the parsing and the interface lookup but ends at the
 * preview.
 */
#include "engine/engine.h"

#include <net/if.h>

#include <cstdlib>
#include <string>

#include "engine/blocked.h"
#include "engine/config.h"
#include "engine/engine_state.h"
#include "engine/korrin.h"
#include "platform/sync/sync.h"
#include "platform/tun/device.h"
#include "proxy/tun/handler.h"
#include "proxy/tun/tun_darwin.h"

namespace tivane::engine {

korrin::error StartVless(std::string_view text, int fd) {
  // Descriptor 0 is refused too, because the engine state and closeDescriptor both take 0 to mean
  // none.
  if (fd < 1) return korrin::MakeError("no VPN interface");
  return start(text, "tun", std::to_string(fd));
}

korrin::error StartNamed(std::string_view text, std::string_view tunName) { return start(text, tunName, ""); }

korrin::error resolveInterface(Params& params) {
  if (params.IfIndex == 0) return nullptr;
  char name[IF_NAMESIZE + 1] = {};
  // The range check must come before the cast: 4294967297 would narrow to 1 and name an unrelated
  // interface.
  if (params.IfIndex < 0 || params.IfIndex > 0xffffffffLL ||
      !if_indextoname(static_cast<unsigned>(params.IfIndex), name) || name[0] == '\0')
    return korrin::MakeError("network interface not found");
  params.Interface = name;
  return nullptr;
}

korrin::Result<std::string> RenderConfig(std::string_view text, std::string_view tunName) {
  auto p = ParseParams(text);
  if (!p) return p.err();
  if (korrin::error e = resolveInterface(*p)) return e;
  return BuildConfig(tunName, *p);
}

korrin::error start(std::string_view text, std::string_view tunName, std::string_view descriptorText) {
  auto p = ParseParams(text);
  if (!p) return p.err();
  if (korrin::error e = resolveInterface(*p)) return e;
  auto config = KorrinConfig(tunName, *p);
  if (!config) return config.err();

  // Parsing and configuration are finished before the lock is taken, so they hold up neither Stop
  // nor a probe's claim.
  EngineState& state = State();
  tivane::platform::sync::MutexLock lk(state.mu);
  if (state.instance) return korrin::MakeError("the engine is already running");

  int dup = 0;
  if (!descriptorText.empty()) {
    int fd = 0;
    try {
      fd = std::stoi(std::string(descriptorText));
    } catch (...) {
      return korrin::MakeError("no VPN interface");
    }
    auto d = dupDescriptor(fd);
    if (!d) return d.err();
    dup = *d;
    if (setenv("korrin.tun.fd", std::to_string(dup).c_str(), 1) != 0) {
      korrin::error e = korrin::SystemError("setenv", errno);
      (void)closeDescriptor(dup);
      return e;
    }
    // The further queues the helper attached for us, if any: this account
    // may not be able to attach them itself.
    korrin::proxy::tun::HandQueues(tivane::platform::tun::HandedQueues(fd));
  } else {
    // An earlier run may have left its descriptor number and queues behind; a named start must not
    // pick them up.
    unsetenv("korrin.tun.fd");
    korrin::proxy::tun::HandQueues({});
  }

  auto inst = newServer(*config, dup);
  if (!inst) return inst.err();
  korrin::core::Instance& instance = **inst;
  // Each step runs only if the one before it succeeded, so the first error is returned and one
  // cleanup serves all three.
  korrin::error e = countLookups(*inst, *p);
  if (!e) e = instance.Start();
  if (!e) e = activateTunnel(instance);
  if (e) {
    (void)closeTunnel(instance, dup);
    (void)instance.Close();
    return e;
  }
  state.instance = *inst;
  state.descriptor = dup;
  advanceHealthEpochLocked(state);
  return nullptr;
}

std::string StackPath() {
  EngineState& state = State();
  tivane::platform::sync::MutexLock lk(state.mu);
  if (!state.instance) return "none (not running)";
  auto h = tunnelHandler(*state.instance);
  if (!h) return "unknown (" + h.err()->Error() + ")";
  return (*h)->stackPath();
}

korrin::error Stop() {
  EngineState& state = State();
  tivane::platform::sync::MutexLock lk(state.mu);
  if (!state.instance) return nullptr;
  // The epoch moves before the teardown, so a running probe is cancelled before its connection
  // loses the core.
  advanceHealthEpochLocked(state);
  korrin::error tunnelErr = closeTunnel(*state.instance, state.descriptor);
  korrin::error instanceErr = state.instance->Close();
  // The state is cleared even when a close failed, so a later start is not refused as already
  // running.
  state.instance.reset();
  state.descriptor = 0;
  return instanceErr ? instanceErr : tunnelErr;
}

}  // namespace tivane::engine
