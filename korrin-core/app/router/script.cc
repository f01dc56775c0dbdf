/*
 * Lets a Lua handler choose the outbound of a flow. start builds a pool of Lua states whose setup
 * hook registers the modules a script can load; pickRoute then borrows a state, calls HandleRoute
 * with the flow's fields and turns its three results into a Route or an error. start has to
 * succeed before pickRoute can work, since pool_ is null until then. close shuts the pool and also
 * runs from the destructor.
 */
#include "app/router/script.h"

#include <algorithm>
#include <cctype>

#include "app/dns/lua.h"
#include "app/router/router.h"
#include "common/common.h"
#include "common/errors/errors.h"
#include "common/geodata/lua_module.h"
#include "common/lua/bridge.h"
#include "common/lua/log_module.h"

namespace korrin::app::router {

namespace errors = common::errors;
namespace lua = common::lua;

namespace {

constexpr char kHandler[] = "HandleRoute";
constexpr char kNoHandler[] = "routing script must define HandleRoute(...)";

}  // namespace

ScriptEngine::~ScriptEngine() { close(); }

error ScriptEngine::start(const korrin::Context& ctx, std::shared_ptr<features::dns::Client> dns,
                          BalancerLookup balancers) {
  // The hook owns the DNS client and the balancer lookup, and passes them on without moving from
  // them, so it can run again for a further state.
  lua::StateHook setup = [dns = std::move(dns), balancers = std::move(balancers)](lua::State& s) -> error {
    lua::PreloadModule(s.L(), "korrin.geodata", common::geodata::OpenLuaModule);
    lua::PreloadModule(s.L(), "korrin.log", common::lua::OpenLogModule);
    PreloadRouterModule(s.L(), balancers);
    app::dns::RegisterLua(s.L(), dns);
    return nullptr;
  };
  auto pool = lua::NewHandlerPool(ctx, program_, kHandler, kNoHandler, std::move(setup));
  if (!pool.ok()) return pool.err();
  pool_ = std::move(pool).value();
  errors::LogInfo(ctx, "routing script initialized");
  return nullptr;
}

void ScriptEngine::close() {
  // pool_ stays set after closing, so the null test in pickRoute detects only an engine that was
  // not started.
  if (pool_) pool_->Close();
}

Result<std::shared_ptr<features::routing::Route>> ScriptEngine::pickRoute(
    const features::routing::Context& ctx) {
  if (!pool_) return errors::New("routing script is not started");
  std::string domain = ctx.GetTargetDomain();
  std::transform(domain.begin(), domain.end(), domain.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string outbound, rule;
  error answer;
  // A wrong answer is the pick's error; only a failed call closes the state.
  error failed = pool_->WithState(nullptr, std::chrono::seconds(0), [&](lua::State& s) -> error {
    lua_State* L = s.L();
    if (!lua::PushHandler(L, kHandler)) return errors::New(kNoHandler);
    PushRoutingContext(L, ctx);
    const std::string inbound = ctx.GetInboundTag(), protocol = ctx.GetProtocol(), user = ctx.GetUser();
    lua_pushlstring(L, inbound.data(), inbound.size());
    lua_pushnumber(L, ctx.GetSourcePort().Value());
    lua_pushnumber(L, ctx.GetTargetPort().Value());
    lua_pushnumber(L, ctx.GetLocalPort().Value());
    lua_pushlstring(L, domain.data(), domain.size());
    lua_pushnumber(L, static_cast<int>(ctx.GetNetwork()));
    lua_pushlstring(L, protocol.data(), protocol.size());
    lua_pushlstring(L, user.data(), user.size());
    lua_pushnumber(L, ctx.GetVlessRoute());
    lua_pushboolean(L, ctx.GetSkipDNSResolve());
    // Eleven arguments: the routing context pushed first, then the ten plain values in the order
    // above. Adding or dropping a push means changing this count too.
    if (error e = s.PCall(11, 3)) return e;
    // Declared only after the call succeeded, so the three results leave the stack on each return
    // below.
    struct Pop {
      lua_State* L;
      ~Pop() { lua_pop(L, 3); }
    } pop{L};
    // The script's own error is read first and wins over whatever tags came with it.
    if ((answer = lua::ReadError(L, -1, "routing script error must be an error or string"))) return nullptr;
    auto out = lua::ReadOptionalString(L, -3, "routing script outboundTag must be a string or nil");
    if (!out.ok()) {
      answer = out.err();
      return nullptr;
    }
    if (out->empty()) {
      answer = common::ErrNotEnoughInfo();
      return nullptr;
    }
    auto tag = lua::ReadOptionalString(L, -2, "routing script ruleTag must be a string");
    if (!tag.ok()) {
      answer = tag.err();
      return nullptr;
    }
    outbound = std::move(out).value();
    rule = std::move(tag).value();
    return nullptr;
  });
  if (failed) return failed;
  if (answer) return answer;
  // The route borrows ctx because no owned context is given, so ctx must outlive it.
  return std::shared_ptr<features::routing::Route>(
      std::make_shared<Route>(&ctx, nullptr, std::move(outbound), std::move(rule)));
}

}  // namespace korrin::app::router
