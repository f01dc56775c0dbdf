// Arbitrary script text in a sandboxed state with the geodata and log
// modules and host lists in reach, under a short deadline and a small memory
// cap: nothing may crash, leak or outgrow the cap.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/geodata/lua_module.h"
#include "common/log/log.h"
#include "common/lua/bridge.h"
#include "common/lua/log_module.h"
#include "common/lua/lua.h"

namespace lua = korrin::common::lua;

namespace {
// 4u << 20 is 4194304 bytes (4 MiB). The same figure is given to the state as its cap and compared
// with its usage at the end.
constexpr std::size_t kMemoryLimit = 4u << 20;

struct Quiet final : korrin::common::log::Handler, korrin::common::log::SeverityLogger {
  // Rendering the message, then dropping the text, makes the formatting of whatever a script logs
  // part of the test.
  void Handle(std::shared_ptr<const korrin::common::log::Message> m) override { (void)m->String(); }
  korrin::common::log::Severity GetSeverity() const override { return korrin::common::log::Debug; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The fuzzer calls this function many times in one process, so a static initializer keeps the
  // handler from being registered again on each input.
  static bool once = [] {
    korrin::common::log::RegisterHandler(std::make_shared<Quiet>());
    return true;
  }();
  (void)once;
  std::string text(reinterpret_cast<const char*>(data), size);
  // Only the first byte is compared, the one by which Lua tells a binary chunk from source, so any
  // text starting with it is skipped. Empty text goes on and loads as an empty chunk.
  if (!text.empty() && text[0] == LUA_SIGNATURE[0]) return 0;  // the host never loads bytecode

  auto program = std::make_shared<const lua::Program>("@fuzz.lua", "");
  auto st = lua::NewState(korrin::Context(), program, 256,
                          [](lua::State& s) -> korrin::error {
                            lua::PreloadModule(s.L(), "korrin.geodata", korrin::common::geodata::OpenLuaModule);
                            lua::PreloadModule(s.L(), "korrin.log",
                                               korrin::common::lua::OpenLogModule);
                            return nullptr;
                          },
                          nullptr, kMemoryLimit);
  if (!st.ok()) std::abort();
  lua_State* L = (*st)->L();
  // One 4-byte and one 16-byte entry, so scripts meet both address lengths. The pushers take
  // pointers, and both vectors stay in scope while the script runs.
  std::vector<lua::IPBytes> ips{{10, 0, 0, 1}, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  lua::NewReadOnlySlicePusher(L, lua::IPListType()).Push(&ips);
  lua_setglobal(L, "ips");
  std::vector<std::uint32_t> nums{1, 2, 3};
  lua::NewSlicePusher(L, lua::Uint32ListType()).Push(&nums);
  lua_setglobal(L, "nums");
  lua::PushError(L, korrin::MakeError("host error 0xbeef"));
  lua_setglobal(L, "err");

  // Started after the setup, so the 50 ms are spent on loading and running the script alone.
  auto [ctx, cancel] = korrin::common::context::WithTimeout(korrin::Context(), std::chrono::milliseconds(50));
  (*st)->Bind(ctx);
  if (luaL_loadbuffer(L, text.data(), text.size(), "=fuzz") == 0) {
    (void)(*st)->PCall(0, LUA_MULTRET);
    // LUA_MULTRET keeps every returned value, so SafeText is tried on whatever types the script
    // hands back.
    for (int i = 1; i <= lua_gettop(L); ++i) (void)lua::SafeText(L, i);
  }
  if ((*st)->MemoryUsed() > kMemoryLimit) std::abort();
  cancel();
  return 0;
}
