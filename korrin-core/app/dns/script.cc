/*
 * Answers DNS lookups by calling a Lua function in pooled interpreter states. A successful start
 * must come first: it builds the pool and gives the states their modules. Each query then borrows
 * a state, passes in the name and option flags, and turns the three values the script returns into
 * a LookupResult. A query without a pool gets an error instead of an answer.
 */
#include "app/dns/script.h"

#include <algorithm>
#include <cctype>

#include "common/errors/errors.h"
#include "common/geodata/lua_module.h"
#include "common/lua/bridge.h"
#include "common/lua/log_module.h"

namespace korrin::app::dns {

namespace errors = common::errors;
namespace lua = common::lua;
using features::dns::IPOption;
using features::dns::LookupResult;

namespace {

constexpr char kHandler[] = "HandleDNSQuery";
constexpr char kNoHandler[] = "DNS script must define HandleDNSQuery(...)";

}  // namespace

ScriptEngine::~ScriptEngine() { close(); }

error ScriptEngine::start(const Context& ctx, LuaDNSModule dns) {
  // The hook shares ownership of the module, so the module stays valid for states set up after
  // start has returned.
  auto module = std::make_shared<const LuaDNSModule>(std::move(dns));
  lua::StateHook setup = [module](lua::State& s) -> error {
    lua::PreloadModule(s.L(), "korrin.geodata", common::geodata::OpenLuaModule);
    lua::PreloadModule(s.L(), "korrin.log", common::lua::OpenLogModule);
    PreloadDNSModule(s.L(), *module);
    return nullptr;
  };
  auto pool = lua::NewHandlerPool(ctx, program_, kHandler, kNoHandler, std::move(setup));
  if (!pool.ok()) return pool.err();
  pool_ = std::move(pool).value();
  errors::LogInfo(ctx, "DNS script initialized");
  return nullptr;
}

void ScriptEngine::close() {
  if (pool_) pool_->Close();
}

LookupResult ScriptEngine::query(const std::string& domain, const IPOption& option) {
  if (!pool_) return {{}, 0, errors::New("DNS script is not started")};
  std::string lower = domain;
  // The script sees Example.COM as example.com. Taking each byte as unsigned char keeps tolower
  // defined for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  LookupResult answer;
  // Wrong answers are the lookup's error; only a failed call closes the state.
  error failed = pool_->WithState(nullptr, std::chrono::seconds(0), [&](lua::State& s) -> error {
    lua_State* L = s.L();
    if (!lua::PushHandler(L, kHandler)) return errors::New(kNoHandler);
    lua_pushlstring(L, lower.data(), lower.size());
    lua_pushboolean(L, option.IPv4Enable);
    lua_pushboolean(L, option.IPv6Enable);
    lua_pushboolean(L, option.FakeEnable);
    // Four arguments go in and three results come out: the IPs end up at -3, the TTL at -2 and the
    // error at -1.
    if (error e = s.PCall(4, 3)) return e;
    // Drops the three results on every return below, so the state leaves with a balanced stack. It
    // is set up after the PCall check because a failed call has not left three results to pop.
    struct Pop {
      lua_State* L;
      ~Pop() { lua_pop(L, 3); }
    } pop{L};
    if (error e = lua::ReadError(L, -1, "DNS script error must be an error or string")) {
      answer = {{}, 0, e};
      return nullptr;
    }
    // The TTL is read before the IPs, so a bad TTL is reported even when the script returned nil
    // for the addresses.
    auto ttl = lua::ReadUint32(L, -2, "DNS script returned invalid TTL");
    if (!ttl.ok()) {
      answer = {{}, 0, ttl.err()};
      return nullptr;
    }
    if (lua_isnil(L, -3)) {
      answer = {{}, 0, features::dns::ErrEmptyAnswer()};
      return nullptr;
    }
    auto* ips = lua::ToHost<std::vector<lua::IPBytes>>(L, -3, lua::IPListType());
    if (!ips) {
      answer = {{}, 0, errors::New("DNS script IPs must be native IP slice userdata")};
      return nullptr;
    }
    if (ips->empty()) {
      answer = {{}, 0, features::dns::ErrEmptyAnswer()};
      return nullptr;
    }
    answer.ttl = *ttl;
    for (const auto& ip : *ips) answer.ips.push_back(common::net::IPAddress(ip));
    return nullptr;
  });
  if (failed) return {{}, 0, failed};
  return answer;
}

}  // namespace korrin::app::dns
