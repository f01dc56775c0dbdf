// The engine's side of the TUN inbound: the context it is created in, and
// finding, activating and closing it within a core instance.

#include "app/proxyman/inbound/inbound.h"
#include "engine/engine.h"
#include "features/inbound/inbound.h"
#include "proxy/tun/handler.h"

namespace tivane::engine {

namespace tun = korrin::proxy::tun;

korrin::Context tunnelContext() {
  return korrin::Context().WithValue(tun::ipv6RefusalKey, true).WithValue(tun::deferredStartupKey, true);
}

// On failure fd is closed here, so the caller must not close it again; on success it stays open.
korrin::Result<std::shared_ptr<korrin::core::Instance>> newServer(const korrin::core::Config& config, int fd) {
  auto inst = korrin::core::Instance::NewWithContext(tunnelContext(), config);
  if (!inst) {
    (void)closeDescriptor(fd);
    return inst.err();
  }
  return std::move(inst).value();
}

// The manager hands out a wrapper, so two casts are needed: one to reach GetInbound, one to prove
// that what it holds is the TUN handler. Every miss is an error, never a null handler.
korrin::Result<std::shared_ptr<tun::Handler>> tunnelHandler(korrin::core::Instance& instance) {
  auto im = instance.GetFeature<korrin::features::inbound::Manager>();
  if (!im) return korrin::MakeError("no inbound manager");
  auto h = im->GetHandler(korrin::Context(), "tun");
  if (!h) return h.err();
  auto always = std::dynamic_pointer_cast<korrin::app::proxyman::inbound::AlwaysOnInboundHandler>(*h);
  if (!always) return korrin::MakeError("tunnel inbound not reachable");
  auto handler = std::dynamic_pointer_cast<tun::Handler>(always->GetInbound());
  if (!handler) return korrin::MakeError("tunnel inbound has an unexpected type");
  return handler;
}

korrin::error activateTunnel(korrin::core::Instance& instance) {
  auto h = tunnelHandler(instance);
  if (!h) return h.err();
  return (*h)->Activate();
}

// fd is closed even when the handler is missing or its Close fails; an fd of 0 or below counts as
// none.
korrin::error closeTunnel(korrin::core::Instance& instance, int fd) {
  auto h = tunnelHandler(instance);
  korrin::error tunnelErr = h ? (*h)->Close() : h.err();
  if (fd <= 0) return tunnelErr;
  korrin::error fdErr = closeDescriptor(fd);
  // A null error means success: a single failure is returned as it is, two are joined with a
  // newline.
  if (!tunnelErr) return fdErr;
  if (!fdErr) return tunnelErr;
  return korrin::MakeError(tunnelErr->Error() + "\n" + fdErr->Error());
}

}  // namespace tivane::engine
