// Script calls through the Lua state pool, on one thread and on eight, next
// to the same match made in C++ directly.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/context/context.h"
#include "common/geodata/ip_registry.h"
#include "common/geodata/lua_module.h"
#include "common/geodata/rule_parser.h"
#include "common/lua/log_module.h"
#include "common/lua/lua.h"

namespace lua = korrin::common::lua;
namespace geodata = korrin::common::geodata;
using namespace std::chrono_literals;

namespace {

// Times an empty script function, a script function that matches an address, and the same match
// called from C++. Both script benchmarks borrow states from one process-wide pool, which their
// threads share. The empty call shows the price of the borrowing and the call itself, so the
// difference to the match call is the matching as seen from Lua. The script builds its matcher at
// the top level, outside Handle, so a call does not rebuild it.
constexpr char kScript[] =
    "local g = require('korrin.geodata')\n"
    "local m = g.BuildIPMatcher('10.0.0.0/8', '192.168.0.0/16', 'fd00::/8')\n"
    "function Handle(ip) return m:Match(ip) end\n"
    "function Empty() end\n";

lua::Pool& SharedPool() {
  // Initialised once even when eight threads arrive together: the language makes the others wait.
  // Any failure aborts, so callers get a usable pool.
  static std::unique_ptr<lua::Pool> pool = [] {
    char dir[] = "/tmp/korrin-lua-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    std::string path = std::string(dir) + "/bench.lua";
    std::ofstream(path) << kScript;
    auto program = lua::Compile(path);
    // Clean up before checking the result, so a failed compile leaves nothing behind. The file
    // goes first because rmdir removes only empty directories.
    std::remove(path.c_str());
    rmdir(dir);
    if (!program.ok()) std::abort();
    // The script's first line requires korrin.geodata, so the module must be preloaded before the
    // script runs in a state.
    lua::StateHook setup = [](lua::State& s) -> korrin::error {
      lua::PreloadModule(s.L(), "korrin.geodata", geodata::OpenLuaModule);
      lua::PreloadModule(s.L(), "korrin.log", korrin::common::lua::OpenLogModule);
      return nullptr;
    };
    auto p = lua::NewPool(korrin::Context(), 6s,
                          lua::NewStateFactory(*program, 120s, 256, setup, nullptr));
    if (!p.ok()) std::abort();
    return std::move(p).value();
  }();
  return *pool;
}

void CallThroughPool(benchmark::State& state, const char* fn, bool with_arg) {
  lua::Pool& pool = SharedPool();
  for (auto _ : state) {
    korrin::error e = pool.WithState(nullptr, 0s, [&](lua::State& s) -> korrin::error {
      // Lua wants the function pushed first, then its arguments.
      lua_getglobal(s.L(), fn);
      if (with_arg) lua_pushstring(s.L(), "10.1.2.3");
      korrin::error err = s.PCall(with_arg ? 1 : 0, 1);
      // Drops the result or error value, so the state goes back to the pool with an empty stack.
      lua_settop(s.L(), 0);
      return err;
    });
    if (e) state.SkipWithError(e->Error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PoolEmptyCall(benchmark::State& state) { CallThroughPool(state, "Empty", false); }
void BM_PoolMatchCall(benchmark::State& state) { CallThroughPool(state, "Handle", true); }

void BM_DirectMatch(benchmark::State& state) {
  auto rules = geodata::ParseIPRules({"10.0.0.0/8", "192.168.0.0/16", "fd00::/8"});
  auto m = geodata::GlobalIPRegistry().BuildIPMatcher(*rules);
  geodata::IP ip{10, 1, 2, 3};
  for (auto _ : state) benchmark::DoNotOptimize((*m)->Match(ip));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_PoolEmptyCall)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PoolMatchCall)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DirectMatch)->Threads(1)->Threads(8)->UseRealTime();
