/*
 * Checks that the sandbox's pattern functions answer like the interpreter's own string library,
 * yet stay bounded in time and nesting depth. For the comparison, Printed wraps an expression into
 * a chunk that yields one string; RunChunk runs it in a sandboxed state, Oracle runs the same text
 * in a plain interpreter, and the two strings must be equal. The other tests run costly patterns
 * through a pool with a short time limit and deeply nested ones directly in a state.
 */
#include "common/lua/pattern.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/context/context.h"
#include "common/lua/lua.h"
#include "lua_test_util.h"

namespace korrin::common::lua {
namespace {

using context::Background;
using namespace std::chrono_literals;
using testutil::RunChunk;
using testutil::ScriptDir;

// Runs expr under pcall and prints the outcome: the flag, then each value
// (strings quoted, numbers in full, other values by type).
std::string Printed(const std::string& expr) {
  // Everything is folded into one string because RunChunk keeps a single result. select('#')
  // counts trailing nils, which the length operator could miss, and 17 significant digits tell any
  // two doubles apart. The expression find('abc', '(b)(c)') prints as true 2 3 "b" "c", and a
  // raised error as false with its quoted message. The expression is pasted in unchanged, so it
  // must be a single valid Lua expression list.
  return "local function ser(...) local t = {} "
         "for i = 1, select('#', ...) do local v = select(i, ...) local ty = type(v) "
         "if ty == 'string' then t[#t + 1] = string.format('%q', v) "
         "elseif ty == 'number' then t[#t + 1] = string.format('%.17g', v) "
         "elseif ty == 'boolean' then t[#t + 1] = v and 'true' or 'false' "
         "else t[#t + 1] = ty end end return table.concat(t, ' ') end "
         "return ser(pcall(function() return " +
         expr + " end))";
}

// What the interpreter's own string library answers.
std::string Oracle(const std::string& expr) {
  // A fresh interpreter with the full libraries is opened for each expression, so nothing carries
  // over between cases.
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  std::string code = Printed(expr);
  std::string out;
  // The chunk name has to be the same as the one RunChunk uses, because error messages carry it
  // and are compared as well. The call is made only if loading worked, and either failure leaves
  // its message on top of the stack.
  if (luaL_loadbuffer(L, code.data(), code.size(), "=case") != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    out = std::string("chunk failed: ") + lua_tostring(L, -1);
  } else {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    // Copies by length, so a zero byte wouldn't cut the text short, and before lua_close, which
    // frees the Lua string that s points into.
    out.assign(s, n);
  }
  lua_close(L);
  return out;
}

// The script folder is removed when this returns, after the state has been built, so the tests
// work with a state whose source file is gone.
StatePtr Sandbox() {
  ScriptDir dir;
  auto p = Compile(dir.Write("empty.lua", ""));
  EXPECT_TRUE(p.ok());
  auto st = NewState(Background(), *p, 256, nullptr, nullptr);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.err()->Error());
  return st.ok() ? std::move(st).value() : nullptr;
}

// Every class and its complement over all 256 bytes.
const char* kClasses =
    "(function() local s = '' for i = 0, 255 do s = s .. string.char(i) end local r = {} "
    "for _, c in ipairs({'a','c','d','l','p','s','u','w','x','z','A','C','D','L','P','S','U','W','X','Z','.','%'}) do "
    "r[#r + 1] = (string.gsub(s, '[^%' .. c .. ']', '')) end return table.concat(r, '|') end)()";

// The loop sits in a function that is called on the spot, because Printed can take an expression
// but not a statement. The words come out as one,two,three despite the double space.
const char* kGmatchWords =
    "(function() local r = {} for w in string.gmatch('one two  three', '%a+') do r[#r + 1] = w end "
    "return table.concat(r, ',') end)()";
// Two captures give two loop variables. The result is a:1,b:2, since the final c has no equals
// sign after it.
const char* kGmatchPairs =
    "(function() local r = {} for k, v in string.gmatch('a=1, b=2, c', '(%w+)=(%w+)') do r[#r + 1] = k .. ':' .. v end "
    "return table.concat(r, ',') end)()";
// x* never finds an x, so it matches empty before each of the three letters and once more at the
// end. The iterator has to step forward after an empty match, or it would never finish.
const char* kGmatchEmpty =
    "(function() local r = {} for w in string.gmatch('abc', 'x*') do r[#r + 1] = '<' .. w .. '>' end "
    "return table.concat(r, ',') end)()";
// Empty captures give positions, not text. The carets stand at 2 and 4, so the pairs are 2-3 and
// 4-5.
const char* kGmatchPositions =
    "(function() local r = {} for p, q in string.gmatch('a^b^', '()%^()') do r[#r + 1] = p .. '-' .. q end "
    "return table.concat(r, ',') end)()";
// The subject holds a caret before each a, so the count reveals whether a leading ^ is taken as an
// anchor or as a plain character. The library's answer decides which is right.
const char* kGmatchAnchor =
    "(function() local r = {} for w in string.gmatch('^a^a', '^a') do r[#r + 1] = w end return #r end)()";
// The capture is never closed, so what gets compared is the error's text.
const char* kGmatchError = "(function() for w in string.gmatch('abc', '(') do end end)()";

// Results and error texts a script sees must be the library's own.
TEST(LuaPattern, AnswersAsTheInterpreterLibraryDoes) {
  // No expected values are listed, since Oracle supplies them; a new case is just one more
  // expression. Backslashes are doubled for C++, so '\\0' reaches Lua as an escape for a zero
  // byte. The pair with 32 and 33 empty captures stands on either side of Lua's usual capture
  // limit, and the gfind case gives nil on both sides where the library lacks that name.
  const std::string cases[] = {
      // find: positions, init, plain, anchors and the end mark
      "string.find('hello world', 'o w')", "string.find('hello world', 'o', 6)", "string.find('hello', 'l', -2)",
      "string.find('hello', 'l', -100)", "string.find('hello', '', 10)", "string.find('hello', '', 6)",
      "string.find('hello', 'l', 0)", "string.find('a.b', '.', 1, true)", "string.find('a+b', '+', 1, true)",
      "string.find('a+b', 'a+')", "string.find('abc', '(b)(c)')", "string.find('abc', '()b()')",
      "string.find('x\\0y', '\\0', 1, true)", "string.find('x\\0y', '%z')", "string.find('x\\0y', '[%z]y')",
      "string.find('abc', 'b\\0zzz')", "string.find('abc', 'b.\\0zzz')", "string.find('abc', '^b')",
      "string.find('abc', '^a')", "string.find('^abc', '^^a')", "string.find('abc', 'c$')",
      "string.find('a$c', '$c')", "string.find('abc', 'b$')", "string.find(12345, 34)",
      "string.find('abc', 'b', 1, false)", "string.find('', '')", "string.find('', 'a*')",
      "string.find(string.rep('a', 150), string.rep('a?', 150))", "('abc'):find('b', 2.9)",
      // match: captures, classes, sets, quantifiers, balance, frontier, back-references
      "string.match('key = value', '(%w+)%s*=%s*(%w+)')", "string.match('  trim  ', '^%s*(.-)%s*$')",
      "string.match('2024-01-02', '(%d+)-(%d+)-(%d+)')", "string.match('THE (quick) fox', '%((%a+)%)')",
      "string.match('f(a(b)c)d', '%b()')", "string.match('f(a(b)c', '%b()')", "string.match('THE (quick) fox', '%f[%a]%a+', 5)",
      "string.match('hello', '%f[%l]()')", "string.match('hello', '()%f[%z]')", "string.match('abcabc', '(abc)%1')",
      "string.match('abab', '(a)(b)%2')", "string.match('ab', '()a%1')", "string.match('aaa', 'a-b')",
      "string.match('aaab', 'a-b')", "string.match('aaa', '^a-$')", "string.match('abc', 'a?b?c?d?')",
      "string.match('aaa', 'a+')", "string.match('baaa', 'a+')", "string.match('b', 'a+')",
      "string.match('[]', '[]]')", "string.match('a-z', '[a%-z]+')", "string.match('x-', '[x-]+')",
      "string.match('^x', '[%^x]+')", "string.match('abc', '[^%a]')", "string.match('ab12', '[^%d]+')",
      "string.match('a]b', '[%]]')", "string.match('m', '[a-z-]')", "string.match('-', '[a-]')",
      "string.match('5', '[^]')", "string.match('x', '[]')", "string.match('hello', '(h)(e)(l)(l)(o)')",
      "string.match('hello', '((h)(e))')", "string.match('hello', '()ll()')", "string.match('hello', 'l', 4)",
      "string.match('a.b', '%.')", "string.match('a%b', '%%')", "string.match('hello', '.-l')",
      "string.match('hello', '.*l')", kClasses,
      // gmatch
      kGmatchWords, kGmatchPairs, kGmatchEmpty, kGmatchPositions, kGmatchAnchor, kGmatchError,
      // gsub: replacement forms, the limit, anchors and empty matches
      "string.gsub('hello world', 'o', '0')", "string.gsub('hello world', 'o', '0', 1)",
      "string.gsub('hello world', '(%w+)', '<%1>')", "string.gsub('hello world', '%w+', '%0 %0')",
      "string.gsub('abc', '', '-')", "string.gsub('abc', '^', '>')", "string.gsub('aaa', '^a', 'b')",
      "string.gsub('hello', 'l+', {ll = 'LL'})", "string.gsub('hello', '(l)(l)', {l = 1})",
      "string.gsub('hello', 'l', {})", "string.gsub('hello', 'l', function(x) return nil end)",
      "string.gsub('hello', 'l', function(x) return false end)",
      "string.gsub('hello', '(h)(e)', function(a, b) return b .. a end)",
      "string.gsub('hello', '()l', function(p) return p end)", "string.gsub('abc', 'b', '%%')",
      "string.gsub('abc', 'b', '%x')", "string.gsub('abc', 'b', 'x%')", "string.gsub('abc', '()b', '%1')",
      "string.gsub('abc', 'b', 5)", "string.gsub('abc', 'b', 'x', 0)", "string.gsub('abc', 'b', 'x', -1)",
      "string.gsub('abbc', 'b', 'x', 1.7)", "string.gsub('abc', '%w', '%0%0')", "string.gsub('', '', 'x')",
      "string.gsub('a b c', '%s*', '_')", "('xx'):rep(2):gsub('x', 'y')",
      // errors a script sees
      "string.find('a', '%')", "string.find('a', '[a')", "string.find('a', '[a%')", "string.find('a', '[^')",
      "string.find('a', '(a')", "string.find('a', 'a)')", "string.find('a', '%1')", "string.find('aa', '(a%1)')",
      "string.find('a', '%0')", "string.find('a', '%b')", "string.find('a', '%bx')", "string.find('a', '%fa')",
      "string.find('a', '%f[a')", "string.find('a', string.rep('()', 33))", "string.find('a', string.rep('()', 32))",
      "string.match('a', '(()')", "string.gsub('a', 'a', true)", "string.gsub('a', 'a')",
      "string.gsub('a', 'a', function() return {} end)", "string.gsub('a', '(a)', '%2')",
      "string.gsub('a b', '%s', '%2')", "string.gsub('a', '(a', '%1')", "string.gsub('a', '(a', {})",
      "string.find(nil, 'a')", "string.find('a', 'a', 'x')", "string.gmatch('a')", "string.match('a', {})",
      "string.gsub('abc', 'b', 'x', 'y')", "('abc'):match('%')", "string.match('a', '%f')",
      "string.gfind and string.gfind('a b', '%a')()",
  };
  auto st = Sandbox();
  ASSERT_TRUE(st);
  for (const auto& expr : cases) {
    auto got = RunChunk(*st, Printed(expr));
    // Errors of the expression itself are caught by the pcall inside the chunk, so a failure here
    // means that the wrapper or the state broke, not that the case raised an error.
    ASSERT_TRUE(got.ok) << expr << ": " << got.text;
    EXPECT_EQ(got.text, Oracle(expr)) << expr;
  }
}

// A pattern that backtracks exponentially, a plain search of quadratic cost,
// and each of them caught by pcall: the time limit ends them all.
TEST(LuaPattern, CatastrophicPatternsEndAtTheTimeLimit) {
  ScriptDir dir;
  // S has no b, so 24 starred items try every way to share out up to 24 letters, C(48, 24) or
  // about 3.2e13 of them. Balance rescans to the end from each of 200000 open brackets, about 2e10
  // steps. Plain compares up to a million letters at each of 3 million starting points before the
  // final b fails.
  auto p = Compile(dir.Write(
      "s.lua",
      "local S, P = string.rep('a', 24), string.rep('a*', 24) .. 'b' "
      "function Find() return string.find(S, P) end "
      "function Match() return ('x' .. S):match(P, 2) end "
      "function Gmatch() for _ in string.gmatch(S, P) do end end "
      "function Gsub() return string.gsub(S, P, '') end "
      "function Caught() while true do pcall(string.find, S, P) end end "
      "function Balance() local s = string.rep('(', 200000) return string.gsub(s, '%b()', '') end "
      "function Plain() return string.find(string.rep('a', 4000000), string.rep('a', 1000000) .. 'b', 1, true) end"));
  ASSERT_TRUE(p.ok()) << p.err()->Error();
  // The pool's own 6 s limit is well above the 150 ms given to each use below, so the elapsed time
  // shows which of them took effect.
  auto pool = NewPool(Background(), 6s, NewStateFactory(*p, 120s, 256, nullptr, nullptr));
  ASSERT_TRUE(pool.ok());
  for (const char* fn : {"Find", "Match", "Gmatch", "Gsub", "Caught", "Balance", "Plain"}) {
    auto start = std::chrono::steady_clock::now();
    // The whole cost lies inside a single library call for most of these functions, so the limit
    // must take hold within the matching itself and not just between Lua instructions.
    error e = (*pool)->WithState(nullptr, 150ms, [&](State& s) {
      lua_getglobal(s.L(), fn);
      return s.PCall(0, 0);
    });
    ASSERT_TRUE(e) << fn;
    // The kind of the error matters: a script error such as a pattern complaint would also make
    // the call fail, but wouldn't show that the clock ended it.
    EXPECT_TRUE(Is(e, context::DeadlineExceeded())) << fn << ": " << e->Error();
    EXPECT_NE(e->Error().find("context deadline exceeded"), std::string::npos) << fn;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << fn;
  }
  // gmatch's old name, where the library has it, is the bounded one too.
  auto st = Sandbox();
  ASSERT_TRUE(st);
  // Function values compare by identity, so true means that the old name is either absent or the
  // very same function.
  auto same = RunChunk(*st, "return string.gfind == nil or string.gfind == string.gmatch");
  EXPECT_EQ(same.text, "true");
}

// Nesting is bounded before the C stack is: the library itself would recurse
// once per item here and crash.
TEST(LuaPattern, DeepPatternsAreTooComplex) {
  auto st = Sandbox();
  ASSERT_TRUE(st);
  // The patterns need many nested steps and not much text: long runs of optional or starred items,
  // 300 lazy items before an end anchor, and 30 captures followed by 300 optional items, which
  // mixes two kinds of nesting.
  for (const char* code : {
           "return string.find(string.rep('a', 1000), string.rep('a?', 100000))",
           "return string.match(string.rep('a', 1000), string.rep('a*', 100000))",
           "return string.gsub(string.rep('a', 300), string.rep('a-', 300) .. '$', '')",
           "return string.find(string.rep('a', 300), string.rep('(a)', 30) .. string.rep('a?', 300))",
       }) {
    auto got = RunChunk(*st, code);
    EXPECT_FALSE(got.ok) << code;
    // The leading colon asks for some text before the message, as Lua gives when it puts a source
    // position in front of an error.
    EXPECT_NE(got.text.find(": pattern too complex"), std::string::npos) << code << ": " << got.text;
  }
  // Just under the bound still matches.
  auto got = RunChunk(*st, "return (string.find(string.rep('a', 190), string.rep('a?', 190) .. '$'))");
  // Each of the 190 optional items takes one of the 190 letters, after which $ holds at the end,
  // so the match starts at 1. The outer parentheses in the chunk drop find's second result.
  EXPECT_TRUE(got.ok) << got.text;
  EXPECT_EQ(got.text, "1");
}

}  // namespace
}  // namespace korrin::common::lua
