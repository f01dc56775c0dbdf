// The sandbox's pattern functions on arbitrary subjects, patterns and
// replacements under a short deadline: nothing may crash, and whatever they
// finish within the bounds must equal what the interpreter's own string
// library answers (which is only asked then: it has no bounds of its own).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/context/context.h"
#include "common/lua/lua.h"

namespace lua = korrin::common::lua;

namespace {
constexpr std::size_t kMemoryLimit = 4u << 20;

// which, subject, pattern, replacement, init, extra -> one printed outcome.
constexpr std::string_view kRun = R"(
local which, s, p, r, init, extra = ...
local function ser(...)
  local t = {}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    local ty = type(v)
    if ty == 'string' then t[#t + 1] = string.format('%q', v)
    elseif ty == 'number' then t[#t + 1] = string.format('%.17g', v)
    elseif ty == 'boolean' then t[#t + 1] = v and 'true' or 'false'
    else t[#t + 1] = ty end
  end
  return table.concat(t, ' ')
end
if which == 0 then return ser(pcall(string.find, s, p, init, extra == 1)) end
if which == 1 then return ser(pcall(string.match, s, p, init)) end
if which == 2 then
  return ser(pcall(function()
    local out, k = {}, 0
    for a, b in string.gmatch(s, p) do
      k = k + 1
      out[#out + 1] = ser(a, b)
      if k > 200 then break end
    end
    return table.concat(out, ';')
  end))
end
if extra == 1 then r = function(a, b) return b or a end end
return ser(pcall(string.gsub, s, p, r, init > 0 and init or nil))
)";

// Runs kRun with the arguments; false when it did not finish.
bool Run(lua_State* L, int which, std::string_view s, std::string_view p, std::string_view r, int init,
         int extra, std::string* out, lua::State* st) {
  if (luaL_loadbuffer(L, kRun.data(), kRun.size(), "=run") != 0) std::abort();
  lua_pushinteger(L, which);
  lua_pushlstring(L, s.data(), s.size());
  lua_pushlstring(L, p.data(), p.size());
  lua_pushlstring(L, r.data(), r.size());
  lua_pushinteger(L, init);
  lua_pushinteger(L, extra);
  if (st) {
    if (st->PCall(6, 1)) return false;
  } else if (lua_pcall(L, 6, 1, 0) != 0) {
    std::abort();
  }
  std::size_t n = 0;
  const char* text = lua_tolstring(L, -1, &n);
  out->assign(text, n);
  lua_pop(L, 1);
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  int which = data[0] & 3;
  int extra = (data[0] >> 2) & 1;
  int init = static_cast<std::int8_t>(data[1]) / 8;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  // subject 0xff pattern 0xff replacement
  std::size_t a = rest.find('\xff');
  std::string_view s = rest.substr(0, a);
  std::string_view p, r;
  if (a != std::string_view::npos) {
    std::string_view tail = rest.substr(a + 1);
    std::size_t b = tail.find('\xff');
    p = tail.substr(0, b);
    if (b != std::string_view::npos) r = tail.substr(b + 1);
  }

  auto program = std::make_shared<const lua::Program>("@fuzz.lua", "");
  auto st = lua::NewState(korrin::Context(), program, 256, nullptr, nullptr, kMemoryLimit);
  if (!st.ok()) std::abort();
  auto [ctx, cancel] = korrin::common::context::WithTimeout(korrin::Context(), std::chrono::milliseconds(50));
  (*st)->Bind(ctx);
  std::string ours;
  bool finished = Run((*st)->L(), which, s, p, r, init, extra, &ours, st->get());
  if ((*st)->MemoryUsed() > kMemoryLimit) std::abort();
  cancel();
  // Past our bounds the library could recurse off the stack or run for hours.
  if (!finished || ours.find("pattern too complex") != std::string::npos ||
      ours.find("not enough memory") != std::string::npos) {
    return 0;
  }
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  std::string theirs;
  Run(L, which, s, p, r, init, extra, &theirs, nullptr);
  lua_close(L);
  if (ours != theirs) std::abort();
  return 0;
}
