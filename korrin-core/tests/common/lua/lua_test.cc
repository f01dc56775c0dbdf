/*
 * Exercises script compilation, the sandboxed state, the state pool and the bridge between C++ and
 * Lua values. A test writes a script into its own ScriptDir, MustCompile turns the file into a
 * program, and MustState or MakePool builds states from it. RunChunk then runs further Lua text
 * inside such a state and hands back the result's or error's text, while pool tests reach a state
 * through the callback given to WithState. Globals set by the script or by one chunk stay visible
 * to later chunks of the same state, so the order of calls on a state matters.
 */
#include "common/lua/lua.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/context/context.h"
#include "common/lua/bridge.h"
#include "lua_test_util.h"

namespace korrin::common::lua {
namespace {

using context::Background;
using namespace std::chrono_literals;
using testutil::ChunkCase;
using testutil::ExpectChunks;
using testutil::Outcome;
using testutil::RunChunk;
using testutil::ScriptDir;

// The file name matters when one test compiles two scripts in the same folder: writing the same
// name again replaces the first file, which is why a later script there is given a name of its
// own. A failed compile is recorded and gives null.
ProgramPtr MustCompile(const ScriptDir& dir, const std::string& text, const std::string& name = "s.lua") {
  auto p = Compile(dir.Write(name, text));
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.err()->Error());
  return p.ok() ? *p : nullptr;
}

// Builds a state with neither a setup nor an init hook, so it offers just what the sandbox itself
// provides. The expectation is non-fatal because gtest's ASSERT macros need a function returning
// void; callers therefore check for null before they use the state.
StatePtr MustState(const ProgramPtr& p, std::size_t memory_limit = kDefaultMemoryLimit) {
  auto st = NewState(Background(), p, 256, nullptr, nullptr, memory_limit);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.err()->Error());
  return st.ok() ? std::move(st).value() : nullptr;
}

TEST(LuaCompile, RefusesInlineAndBadSources) {
  ScriptDir dir;
  struct Case {
    std::string path;
    std::string want;
  };
  // The bytecode text converts from a C string, so the file ends before the written zero byte and
  // holds five bytes. The leading escape byte and "Lua" are the mark of a precompiled chunk, and
  // the refusal has to come from that short header.
  const Case cases[] = {
      {"base64:", "currently unavailable"},
      {"base64+gzip:H4sIAAAA", "currently unavailable"},
      {"base64:cmV0dXJuIDE=", "currently unavailable"},
      {dir.Write("rules.txt", "return 1"), "Lua file extension must be .lua"},
      {dir.Write("syntax.lua", "function ("), "syntax.lua:1:"},
      {dir.Write("bytecode.lua", "\x1bLua\x51\x00"), "binary chunks are not loaded"},
      {"/nonexistent-dir-korrin/x.lua", "No such file"},
  };
  // The wanted text is searched for inside the error because the full message may carry the
  // temporary folder's changing path: "syntax.lua:1:" has to be found wherever that folder lies.
  for (const auto& c : cases) {
    auto p = Compile(c.path);
    ASSERT_FALSE(p.ok()) << c.path;
    EXPECT_NE(p.err()->Error().find(c.want), std::string::npos) << c.path << ": " << p.err()->Error();
  }
}

// Every way out of the sandbox a script might try, each refused, and the
// library parts that stay.
TEST(LuaSandbox, EscapeAttemptsAreRefused) {
  ScriptDir dir;
  // The script is a lone comment, so it defines nothing and the chunks below meet the sandbox's
  // own globals.
  auto st = MustState(MustCompile(dir, "-- empty"));
  ASSERT_TRUE(st);
  // The cases share one state and are matched by substring, so the quotes in the wanted text
  // count: "global 'load'" with its closing quote can't be satisfied by an error about
  // 'loadstring'. Where a removed library is indexed, as in io.open, the error names the library;
  // where a library stays but lost a function, as in os.execute, it names the field.
  const ChunkCase cases[] = {
      {"print('x')", false, "attempt to call global 'print' (a nil value)"},
      {"load('return 1')", false, "attempt to call global 'load'"},
      {"loadstring('return 1')", false, "attempt to call global 'loadstring'"},
      {"dofile('/etc/passwd')", false, "attempt to call global 'dofile'"},
      {"loadfile('/etc/passwd')", false, "attempt to call global 'loadfile'"},
      {"setmetatable({}, {})", false, "attempt to call global 'setmetatable'"},
      {"getmetatable('')", false, "attempt to call global 'getmetatable'"},
      {"getfenv(1)", false, "attempt to call global 'getfenv'"},
      {"setfenv(1, {})", false, "attempt to call global 'setfenv'"},
      {"rawset(_G, 'x', 1)", false, "attempt to call global 'rawset'"},
      {"collectgarbage()", false, "attempt to call global 'collectgarbage'"},
      {"newproxy(true)", false, "attempt to call global 'newproxy'"},
      {"module('x')", false, "attempt to call global 'module'"},
      {"io.open('/etc/passwd')", false, "attempt to index global 'io' (a nil value)"},
      {"debug.getinfo(1)", false, "attempt to index global 'debug'"},
      {"coroutine.create(function() end)", false, "attempt to index global 'coroutine'"},
      {"package.loadlib('libc.so.6', 'system')", false, "attempt to index global 'package'"},
      {"os.execute('id')", false, "attempt to call field 'execute'"},
      {"os.exit(1)", false, "attempt to call field 'exit'"},
      {"os.remove('/tmp/x')", false, "attempt to call field 'remove'"},
      {"string.dump(function() end)", false, "attempt to call field 'dump'"},
      {"math.randomseed(1)", false, "attempt to call field 'randomseed'"},
      {"require('io')", false, "no preloaded module: io"},
      {"require('os')", false, "no preloaded module: os"},
      {"return os.getenv", true, "nil"},
      {"return os.time() > 0", true, "true"},
      {"return type(os.date('%Y'))", true, "string"},
      {"return type(os.clock()) .. type(os.difftime(2, 1))", true, "numbernumber"},
      {"return tostring({})", true, "<opaque>"},
      {"return tostring(print)", true, "nil"},
      {"return tostring(function() end)", true, "<opaque>"},
      {"return string.format('%s|%s', {}, nil)", true, "<opaque>|nil"},
      {"return ('%s'):format(string.format)", true, "<opaque>"},
      {"return string.format('%d-%s', 7, 'x')", true, "7-x"},
      {"require('package')", false, "no preloaded module: package"},
      {"require('_G')", false, "no preloaded module: _G"},
      {"require('coroutine')", false, "no preloaded module: coroutine"},
      {"return select(2, pcall(error, 'bad 0x1f here'))", true, "bad <address> here"},
      {"return select(2, xpcall(function() error('at 0xdeadBEEF', 0) end, function(m) return m "
       "end))",
       true, "at <address>"},
      {"return select(2, xpcall(function() error('at 0xdeadBEEF', 0) end, "
       "function(m) return 'handled ' .. m end))",
       true, "handled at <address>"},
      {"return select(2, pcall(xpcall, 1, 2))", true, "bad argument #1 to '?' (function expected"},
      {"return math.random(1, 1)", true, "1"},
  };
  ExpectChunks(*st, cases);
}

TEST(LuaSandbox, RedactsEveryHexRun) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A prefix counts in either letter case but needs at least one hex digit after it. In "0X1F and
  // 0xab, 0x" the first two runs are replaced and the bare 0x at the end stays, as does the one in
  // "x0xz", where z is no hex digit.
  const Case cases[] = {
      {"no address", "no address"},
      {"table: 0x55d0c0ffee10", "table: <address>"},
      {"0X1F and 0xab, 0x", "<address> and <address>, 0x"},
      {"x0xz", "x0xz"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

TEST(LuaState, TopLevelAndInitErrorsFailConstruction) {
  ScriptDir dir;
  // The text is valid Lua, so compiling succeeds; the error arises when NewState runs the top
  // level of the script.
  auto bad = MustCompile(dir, "error('boom at top')");
  auto st = NewState(Background(), bad, 256, nullptr, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.err()->Error().find("boom at top"), std::string::npos);

  auto good = MustCompile(dir, "function Other() end", "g.lua");
  // The hook puts one value on the Lua stack and takes it off again, reading its type before the
  // pop, so the stack is left level. The script defines Other alone, hence the lookup gives nil
  // and the hook returns its error.
  StateHook init = [](State& s) -> error {
    lua_getglobal(s.L(), "HandleDNSQuery");
    bool fn = lua_isfunction(s.L(), -1);
    lua_pop(s.L(), 1);
    return fn ? nullptr : MakeError("DNS script must define HandleDNSQuery(...)");
  };
  st = NewState(Background(), good, 256, nullptr, init);
  ASSERT_FALSE(st.ok());
  // The hook's error comes through word for word, whereas the script's own error above is searched
  // for, since Lua's error function puts a source position before the text.
  EXPECT_EQ(st.err()->Error(), "DNS script must define HandleDNSQuery(...)");
}

TEST(LuaState, PackageIsGoneButPreloadedModulesLoad) {
  ScriptDir dir;
  // The script calls require at its top level, so the setup hook must have registered the module
  // before the script runs. Again compares two tables by identity and is true only if the second
  // require gives back the first one's table instead of building another.
  auto p = MustCompile(dir, "local m = require('korrin.test') ; Value = m.value ; Again = require('korrin.test') == m");
  StateHook setup = [](State& s) -> error {
    // The loader returns 1 to hand back the table on top of the stack. After the number is pushed
    // the table sits at index -2, and lua_setfield pops the number, which leaves the table on top
    // for the return.
    PreloadModule(s.L(), "korrin.test", [](lua_State* L) -> int {
      lua_newtable(L);
      lua_pushnumber(L, 42);
      lua_setfield(L, -2, "value");
      return 1;
    });
    return nullptr;
  };
  auto st = NewState(Background(), p, 256, setup, nullptr);
  // gtest evaluates the streamed message only when the assertion fails, so err() is not called on
  // a successful result.
  ASSERT_TRUE(st.ok()) << st.err()->Error();
  EXPECT_EQ(RunChunk(**st, "return Value").text, "42");
  EXPECT_EQ(RunChunk(**st, "return Again").text, "true");
  EXPECT_EQ(RunChunk(**st, "return package").text, "nil");
}

// A live-object counter: a Lua error raised past a host frame must run the
// destructors of that frame.
std::atomic<int> g_live{0};
// Copying is deleted because an implicit copy would skip the increment yet still run the
// decrement, driving the count below the true number. The deletion also rules out moves, so a
// vector of these must build its elements in place.
struct Counted {
  Counted() { ++g_live; }
  ~Counted() { --g_live; }
  Counted(const Counted&) = delete;
};

// One local and three vector elements make four live objects when the message is formatted, which
// is where "host failed with 4 live" comes from. If the error jumped over this frame without
// unwinding it, the counter would stay at 4.
int RaisesLuaError(lua_State* L) {
  Counted c;
  std::vector<Counted> more(3);
  return luaL_error(L, "host failed with %d live", g_live.load());
}
// Covers the other direction: a C++ exception must reach the script as a Lua error that pcall can
// catch, with the exception's text as its value.
int ThrowsCpp(lua_State*) {
  Counted c;
  throw std::runtime_error("host threw");
}

TEST(LuaState, ErrorsUnwindHostDestructors) {
  ScriptDir dir;
  auto st = MustState(MustCompile(dir, "-- empty"));
  ASSERT_TRUE(st);
  // Guarded takes the host function as a template argument, so each instance is a plain C function
  // that can be registered without upvalues.
  lua_pushcfunction(st->L(), Guarded<RaisesLuaError>);
  lua_setglobal(st->L(), "raises");
  lua_pushcfunction(st->L(), Guarded<ThrowsCpp>);
  lua_setglobal(st->L(), "throws");

  Outcome o = RunChunk(*st, "raises()");
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.text.find("host failed with 4 live"), std::string::npos) << o.text;
  EXPECT_EQ(g_live.load(), 0);

  // select(2, ...) drops pcall's false flag and leaves the error value. The comparison is exact,
  // so no source position may be added to the exception's text.
  o = RunChunk(*st, "return select(2, pcall(throws))");
  EXPECT_EQ(o.text, "host threw");
  EXPECT_EQ(g_live.load(), 0);
  // The state is still sound after both.
  EXPECT_EQ(RunChunk(*st, "return 1 + 1").text, "2");
}

TEST(LuaState, MemoryLimitStopsHogs) {
  ScriptDir dir;
  // The hogs overrun the 8 MiB limit in different ways. The first needs about 2048 strings of 4096
  // bytes, the second asks for 1e9 bytes at once, and the third reaches 2^23 = 8388608 bytes after
  // 23 doublings. The last fails on 2^26 bytes, 64 MiB, after pcall has swallowed an earlier
  // failure.
  const char* hogs[] = {
      "local t = {} while true do t[#t + 1] = string.rep('x', 4096) .. #t end",
      "return string.rep('x', 1e9)",
      "local s = 'x' while true do s = s .. s end",
      // Caught by pcall, the hog is still bounded, and the limit holds again.
      "pcall(function() local t = {} while true do t[#t+1] = {} end end) return string.rep('y', 2^26)",
  };
  auto p = MustCompile(dir, "-- empty");
  for (const char* code : hogs) {
    // A new state for each hog keeps one script's leftovers from using up the next one's
    // allowance; the compiled program is shared between them.
    auto st = MustState(p, 8u << 20);
    ASSERT_TRUE(st);
    Outcome o = RunChunk(*st, code);
    EXPECT_FALSE(o.ok) << code;
    EXPECT_NE(o.text.find("not enough memory"), std::string::npos) << code << ": " << o.text;
    EXPECT_LE(st->MemoryUsed(), 8u << 20);
  }
}

// Deep recursion and long unpacks stay within kMaxStackSlots, far below
// what the memory limit alone would let them take; ordinary depths run.
TEST(LuaState, ValueStackStopsAtItsSlotLimit) {
  ScriptDir dir;
  // The addition after the inner call keeps it from being a tail call, so every level holds its
  // own frame and the depth really uses stack. Depth(200) makes 201 nested calls and adds up to
  // 200.
  auto st = MustState(MustCompile(
      dir, "function Depth(n) if n == 0 then return 0 end return 1 + Depth(n - 1) end"));
  ASSERT_TRUE(st);
  // unpack of an empty table yields nils, and each still takes a slot, so asking for 6000 of them
  // needs 6000 slots; select('#') counts nils too, hence the 1000. In the last case pcall gives
  // false and Depth(100) gives 100, joined to "false100".
  const ChunkCase cases[] = {
      {"return Depth(200)", true, "200"},
      {"return select('#', unpack({}, 1, 1000))", true, "1000"},
      {"return Depth(6000)", false, "stack overflow"},
      {"return select('#', unpack({}, 1, 6000))", false, "stack overflow"},
      // Caught inside the script, the overflow leaves the state usable.
      {"local ok = pcall(Depth, 6000) return tostring(ok) .. Depth(100)", true, "false100"},
  };
  ExpectChunks(*st, cases);
  EXPECT_EQ(RunChunk(*st, "return 1 + 1").text, "2");
}

// Wraps the normal factory to count its calls, including ones that go on to fail. The counter is
// held by pointer, so it must outlive the pool; tests declare it first, since locals are destroyed
// in reverse order.
Result<std::unique_ptr<Pool>> MakePool(const ProgramPtr& p, clock::Duration timeout,
                                       std::atomic<int>* built = nullptr) {
  auto inner = NewStateFactory(p, 120s, 256, nullptr, nullptr);
  return NewPool(Background(), timeout, [inner, built](const Context& ctx) {
    if (built) ++*built;
    return inner(ctx);
  });
}

// Calls a global with no arguments and no results. The error is returned as it is, not as text, so
// callers can still test its kind with Is.
error CallGlobal(State& s, const char* name) {
  lua_getglobal(s.L(), name);
  return s.PCall(0, 0);
}

TEST(LuaPool, RefusesBadTimeoutAndFailingFactory) {
  // The factory would fail with "x", so getting the timeout message shows that the timeout's error
  // takes precedence.
  auto pool = NewPool(Background(), 0s, [](const Context&) -> Result<StatePtr> { return MakeError("x"); });
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.err()->Error(), "Lua pool timeout must be positive");

  // The factory's error comes out of NewPool itself, which means a state is built while the pool
  // is being made and not at the first use.
  pool = NewPool(Background(), 1s, [](const Context&) -> Result<StatePtr> { return MakeError("no state"); });
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.err()->Error(), "no state");
}

// Endless loops end at the time limit, also when the script catches the
// error, and the failed state is closed rather than reused.
TEST(LuaPool, EndlessLoopsEndAtTheTimeLimit) {
  ScriptDir dir;
  // Stubborn would outlive a limit raised as an ordinary Lua error, since its pcall catches that
  // and the outer loop starts over. Recurse uses tail calls, which need no further stack, so the
  // slot limit can't end it and the time limit has to.
  auto p = MustCompile(dir,
                       "function Spin() while true do end end "
                       "function Stubborn() while true do pcall(function() while true do end end) end end "
                       "function Recurse() local function f() return f() end return f() end "
                       "function Ok() end");
  std::atomic<int> built{0};
  auto pool = MakePool(p, 6s, &built);
  ASSERT_TRUE(pool.ok());
  for (const char* fn : {"Spin", "Stubborn"}) {
    auto start = std::chrono::steady_clock::now();
    // The 150 ms passed here is the limit of this one use, well below the 6 s the pool was made
    // with.
    error e = (*pool)->WithState(nullptr, 150ms, [&](State& s) { return CallGlobal(s, fn); });
    ASSERT_TRUE(e) << fn;
    EXPECT_TRUE(Is(e, context::DeadlineExceeded())) << fn << ": " << e->Error();
    EXPECT_NE(e->Error().find("context deadline exceeded"), std::string::npos);
    // Staying under 5 s shows that the use's own 150 ms ended the loop, since the pool's limit
    // would have taken 6 s, and it still leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ((*pool)->IdleCount(), 0u) << "a timed-out state went back to the pool";
  }
  // A tail call loop never returns either; the limit applies the same way.
  EXPECT_TRUE((*pool)->WithState(nullptr, 150ms, [&](State& s) { return CallGlobal(s, "Recurse"); }));
  // The count is compared with its value here because states were already built for the pool and
  // for the runs that timed out. With none left idle, the next use has to build exactly one more.
  int before = built.load();
  EXPECT_EQ((*pool)->WithState(nullptr, 0s, [&](State& s) { return CallGlobal(s, "Ok"); }), nullptr);
  EXPECT_EQ(built.load(), before + 1);
  EXPECT_EQ((*pool)->IdleCount(), 1u);
  // Reused now: no new state.
  EXPECT_EQ((*pool)->WithState(nullptr, 0s, [&](State& s) { return CallGlobal(s, "Ok"); }), nullptr);
  EXPECT_EQ(built.load(), before + 1);
}

TEST(LuaPool, KeepsAtMostSixteenIdleStates) {
  ScriptDir dir;
  auto p = MustCompile(dir, "function Ok() end");
  auto pool = MakePool(p, 6s);
  ASSERT_TRUE(pool.ok());
  // Has to be larger than kMaxIdleStates, or the cap would never come into play.
  constexpr int kCalls = 20;
  std::atomic<int> inside{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] {
      error e = (*pool)->WithState(nullptr, 0s, [&](State& s) -> error {
        // Every callback waits here for go, so all 20 uses hold a state at the same moment.
        // Without that, an early thread could give its state back for a later one to reuse, and
        // fewer states than the cap might exist.
        ++inside;
        while (!go.load()) std::this_thread::sleep_for(1ms);
        return CallGlobal(s, "Ok");
      });
      if (e) ++failures;
    });
  }
  while (inside.load() < kCalls) std::this_thread::sleep_for(1ms);
  // Set once all 20 callbacks are inside; from here on they finish and give their states back.
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Twenty states come back at about the same time, and those beyond the cap are not kept.
  EXPECT_EQ((*pool)->IdleCount(), kMaxIdleStates);
}

TEST(LuaPool, CloseInterruptsRunningUsesAndRefusesLaterOnes) {
  ScriptDir dir;
  auto p = MustCompile(dir, "function Spin() while true do end end");
  // The 60 s limit is far longer than the test should take, so the endless loop is ended by Close
  // and not by the clock.
  auto pool = MakePool(p, 60s);
  ASSERT_TRUE(pool.ok());
  std::atomic<bool> started{false}, ended{false};
  error result;
  std::thread user([&] {
    result = (*pool)->WithState(nullptr, 0s, [&](State& s) {
      started = true;
      error e = CallGlobal(s, "Spin");
      // Runs after the script has been stopped but still inside the use, so seeing it set right
      // after Close shows that Close waited.
      ended = true;
      return e;
    });
  });
  while (!started.load()) std::this_thread::sleep_for(1ms);
  (*pool)->Close();
  // Must come before the join: joining waits for the thread as well, and the flag would then be
  // set whatever Close did.
  EXPECT_TRUE(ended.load()) << "Close returns only after the running use has ended";
  user.join();
  // The other thread writes result, so it is read after the join and needs no lock.
  ASSERT_TRUE(result);
  EXPECT_TRUE(Is(result, context::Canceled())) << result->Error();
  // The return type is spelled out because a lambda that returns just nullptr would otherwise be
  // deduced to return nullptr_t instead of an error.
  error later = (*pool)->WithState(nullptr, 0s, [](State&) -> error { return nullptr; });
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Error(), "Lua pool is closed");
  (*pool)->Close();  // a second close does nothing
}

TEST(LuaPool, GivenContextThatIsDoneIsRefused) {
  ScriptDir dir;
  auto pool = MakePool(MustCompile(dir, "-- empty"), 1s);
  ASSERT_TRUE(pool.ok());
  auto [ctx, cancel] = context::WithCancel(Background());
  cancel();
  // The callback reports success, so an error here must come from the pool noticing that the
  // context was cancelled beforehand.
  error e = (*pool)->WithState(&ctx, 0s, [](State&) -> error { return nullptr; });
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(e, context::Canceled()));
}

TEST(LuaBridge, ReadersCheckTheirValues) {
  ScriptDir dir;
  auto st = MustState(MustCompile(dir, "-- empty"));
  ASSERT_TRUE(st);
  lua_State* L = st->L();
  struct Case {
    const char* lua;  // an expression
    bool ok;
    std::uint32_t value;
  };
  // The range ends at 2^32 - 1 = 4294967295, and one more is refused instead of wrapping to 0.
  // Fractions, NaN from 0/0 and nil are refused, and so is the string '1', though Lua itself would
  // convert it. 2^31 passes, although it doesn't fit a signed 32-bit integer. For refused cases
  // the value column is not looked at.
  const Case uints[] = {
      {"4294967295", true, 4294967295u}, {"0", true, 0},       {"4294967296", false, 0},
      {"-1", false, 0},                  {"1.5", false, 0},    {"'1'", false, 0},
      {"0/0", false, 0},                 {"nil", false, 0},    {"2^31", true, 2147483648u},
  };
  for (const auto& c : uints) {
    ASSERT_EQ(luaL_dostring(L, (std::string("return ") + c.lua).c_str()), 0) << c.lua;
    auto v = ReadUint32(L, -1, "want a port");
    // The value was already read into v, so popping before the assertions keeps the stack level
    // for the next expression.
    lua_pop(L, 1);
    ASSERT_EQ(v.ok(), c.ok) << c.lua;
    if (c.ok) {
      EXPECT_EQ(*v, c.value) << c.lua;
    } else {
      EXPECT_EQ(v.err()->Error(), "want a port") << c.lua;
    }
  }

  // Nil counts as an absent string and reads as empty without an error, while a number is refused
  // with the caller's message and not turned into text.
  lua_pushnil(L);
  EXPECT_EQ(*ReadOptionalString(L, -1, "m"), "");
  lua_pushstring(L, "abc");
  EXPECT_EQ(*ReadOptionalString(L, -1, "m"), "abc");
  lua_pushnumber(L, 3);
  EXPECT_EQ(ReadOptionalString(L, -1, "want text").err()->Error(), "want text");
  lua_settop(L, 0);

  // The text holds something that looks like an address, so the checks below can tell the two
  // views apart: reading the error back gives the host's own value, while SafeText shows it
  // redacted.
  error host = MakeError("host failure 0x10");
  PushError(L, host);
  EXPECT_EQ(ReadError(L, -1, "m"), host);
  // A script sees a host error's text redacted.
  EXPECT_EQ(SafeText(L, -1), "host failure <address>");
  PushError(L, nullptr);
  EXPECT_EQ(ReadError(L, -1, "m"), nullptr);
  lua_pushstring(L, "script failure");
  // A core error of the script's text (with the core's caller mark).
  EXPECT_TRUE(ReadError(L, -1, "m")->Error().ends_with(": script failure"));
  // A boolean is neither nil, a string nor a host error, so the caller's message becomes the
  // error.
  lua_pushboolean(L, 1);
  EXPECT_EQ(ReadError(L, -1, "not an error")->Error(), "not an error");
  lua_settop(L, 0);
}

TEST(LuaBridge, ReadOnlyListsRefuseChanges) {
  ScriptDir dir;
  auto st = MustState(MustCompile(dir, "-- empty"));
  ASSERT_TRUE(st);
  lua_State* L = st->L();
  std::vector<IPBytes> ips{{10, 0, 0, 1}, {192, 168, 1, 2}};
  NewReadOnlySlicePusher(L, IPListType()).Push(&ips);
  lua_setglobal(L, "ips");
  std::vector<std::uint32_t> nums{3, 5};
  NewSlicePusher(L, Uint32ListType()).Push(&nums);
  lua_setglobal(L, "nums");
  // The template argument is written out because nothing can be deduced from nullptr. A null list
  // reaches the script as nil and not as an empty list.
  NewSlicePusher(L, Uint32ListType()).Push<std::vector<std::uint32_t>>(nullptr);
  lua_setglobal(L, "none");
  struct Case {
    const char* code;
    bool ok;
    const char* want;
  };
  // Read-only extends to the addresses inside the list, so ips[1][1] = 11 fails too. Iterating
  // adds index and last byte, 1 + 1 and 2 + 2, which gives 6. For nums, the changed first item 4
  // plus the length 3 of the list with 9 appended gives 7.
  const Case cases[] = {
      {"return #ips .. ' ' .. tostring(ips[1]) .. ' ' .. ips[2]:String()", true, "2 10.0.0.1 192.168.1.2"},
      {"return ips[3]", true, "nil"},
      {"ips[1] = ips[2]", false, "slice is read-only"},
      {"return ips + ips[1]", false, "slice is read-only"},
      {"ips[1][1] = 11", false, "slice is read-only"},
      {"local s = 0 for i, v in ips() do s = s + i + v[4] end return s", true, "6"},
      {"nums[1] = 4 return nums[1] + #(nums + 9)", true, "7"},
      {"nums[1] = -1", false, "unsigned 32-bit"},
      {"return none", true, "nil"},
      {"ips.x = 1", false, "slice is read-only"},
  };
  for (const auto& c : cases) {
    Outcome o = RunChunk(*st, c.code);
    EXPECT_EQ(o.ok, c.ok) << c.code << ": " << o.text;
    EXPECT_NE(o.text.find(c.want), std::string::npos) << c.code << ": " << o.text;
  }
  // The host's own list is the script's copy's source, never changed by it.
  EXPECT_EQ(nums[0], 3u);
}

}  // namespace
}  // namespace korrin::common::lua
