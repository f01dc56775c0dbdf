// The app's reading of the tunnel parameter text against the helper's and
// the engine's: the app accepts what the helper does with the same values,
// and beyond it only texts carrying the IFINDEX that the helper adds; the
// engine accepts whatever the app does; and what the app writes from those
// values is the helper's own canonical text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TivaneKit/error.h"
#include "TivaneKit/tunnel_parameters.h"
#include "engine/params.h"
#include "helper/params/params.h"

using namespace tivane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto helper = helper::parseParams(text);
  std::optional<kit::VlessParams::Parsed> app;
  try {
    app = kit::VlessParams::parse(text);
  } catch (const kit::TivaneError&) {
  }
  if (helper && !app) std::abort();
  if (!app) return 0;
  auto engine = engine::ParseParams(text);
  if (!engine.ok() || engine.value().Address != app->address || engine.value().DNS != app->dns ||
      engine.value().IfIndex != app->ifIndex) {
    std::abort();
  }
  if (!helper) {
    // Only the index sets the two apart.
    if (app->ifIndex == 0) std::abort();
    return 0;
  }
  const auto& h = *helper;
  if (app->address != h.Address || app->port != h.Port || app->id != h.ID || app->sni != h.SNI ||
      app->publicKey != h.PBK || app->shortId != h.SID || app->fingerprint != h.FP ||
      app->dns != h.DNS || kit::text(app->mode) != h.Mode || app->blockAds != h.BlockAds ||
      h.IfIndex != 0 || app->ifIndex != 0) {
    std::abort();
  }
  kit::VlessSettings s;
  s.port = app->port;
  s.id = app->id;
  s.flow = "VISION";
  s.security = "reality";
  s.serverName = app->sni;
  s.publicKey = app->publicKey;
  s.shortId = app->shortId;
  s.fingerprint = app->fingerprint;
  s.dns = app->dns;
  if (kit::VlessParams::build(s, app->address, app->mode, app->blockAds) != h.canonical()) std::abort();
  return 0;
}
