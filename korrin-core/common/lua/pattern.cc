/*
 * Lua 5.1 pattern matching for a string table, built so that a long search can be stopped by the
 * state's context. FindAux, GmatchStep and Gsub each walk the subject's start positions, call
 * Reset and then Match on a Matcher, and push results from the captures of the last successful
 * match. Match and MatchLoop call each other through the repetition and capture helpers, which is
 * how backtracking works. Step counts work and raises a Lua error once the bound context is done.
 * Errors unwind as C++ exceptions, so code after a luaL_error relies on it not returning.
 */
#include "common/lua/pattern.h"

#include <lauxlib.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "common/lua/lua.h"

namespace korrin::common::lua {
namespace {

constexpr char kEsc = '%';
// A pattern with none of these before its first NUL needs no Matcher, so find hands it to
// PlainFind.
constexpr const char* kSpecials = "^$*+?.([%-";
// Both marks are negative so that they cannot be mistaken for a real capture length, which is zero
// or more.
constexpr std::ptrdiff_t kCapUnfinished = -1;
constexpr std::ptrdiff_t kCapPosition = -2;
// Bytes compared by a plain search between two context checks.
constexpr std::size_t kPlainCheckBytes = 1u << 20;

// Does nothing when no State owns L or its context is still running. The text goes through "%s" so
// that a percent sign in it is not read as a format.
void RaiseIfContextDone(lua_State* L) {
  State* st = State::From(L);
  if (!st) return;
  if (error e = st->ContextErr()) luaL_error(L, "%s", e->Error().c_str());
}

// Character classes in the C locale, as the scripts were written for.
bool IsLower(int c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(int c) { return c >= 'A' && c <= 'Z'; }
bool IsAlpha(int c) { return IsLower(c) || IsUpper(c); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsAlnum(int c) { return IsAlpha(c) || IsDigit(c); }
bool IsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsCntrl(int c) { return c < 32 || c == 127; }
bool IsPunct(int c) { return c > 32 && c < 127 && !IsAlnum(c); }
bool IsXDigit(int c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int ToLower(int c) { return IsUpper(c) ? c - 'A' + 'a' : c; }

// Plain char may be signed. Bytes from 128 up must become 128 to 255 before class and range
// comparisons, or a range such as one ending at byte 255 would compare wrongly.
int U(char c) { return static_cast<unsigned char>(c); }

// A capture's start in the subject and its length, or one of the two negative marks in place of
// the length. It points into the subject and owns nothing.
struct Capture {
  const char* init;
  std::ptrdiff_t len;
};

// One match attempt over a subject. Both subject and pattern end in a NUL
// byte (Lua strings always do); the pattern ends at its first NUL.
class Matcher {
 public:
  Matcher(lua_State* L, const char* s, std::size_t len) : L_(L), src_init_(s), src_end_(s + len) {}

  // Must run before each new start position, or captures of an earlier attempt would be pushed
  // with the next one. The step count stays, so many short attempts still reach a context check.
  void Reset() { level_ = 0; }
  int Level() const { return level_; }

  // Returns the end of the match, or null. Each backtracking choice recurses through here, so the
  // depth limit bounds the native stack; plain single items advance inside MatchLoop and cost no
  // depth.
  const char* Match(const char* s, const char* p) {
    if (depth_ >= kPatternMaxDepth) luaL_error(L_, "pattern too complex");
    ++depth_;
    const char* r = MatchLoop(s, p);
    --depth_;
    return r;
  }

  // Pushes exactly one value or raises. With no captures, index 0 stands for the whole match from
  // s to e, which is why "%1" in a replacement works for a pattern without parentheses.
  void PushOne(int i, const char* s, const char* e) {
    if (i >= level_) {
      if (i == 0) {
        lua_pushlstring(L_, s, e - s);
      } else {
        luaL_error(L_, "invalid capture index");
      }
      return;
    }
    std::ptrdiff_t l = capture_[i].len;
    // Reached when the pattern ended with a parenthesis still open, as in "(a": MatchLoop accepts
    // that, and the error comes only here.
    if (l == kCapUnfinished) luaL_error(L_, "unfinished capture");
    if (l == kCapPosition) {
      lua_pushinteger(L_, capture_[i].init - src_init_ + 1);
    } else {
      lua_pushlstring(L_, capture_[i].init, l);
    }
  }

  // The whole match when there are no captures and s is given.
  int PushAll(const char* s, const char* e) {
    int n = (level_ == 0 && s) ? 1 : level_;
    luaL_checkstack(L_, n, "too many captures");
    for (int i = 0; i < n; ++i) PushOne(i, s, e);
    return n;
  }

  // Call once per unit of work in any loop that can run long without going through MatchLoop.
  void Step() {
    if (++steps_ % kPatternCheckSteps == 0) RaiseIfContextDone(L_);
  }

 private:
  // Returns the position just after the single item at p, where a repetition sign may stand. It
  // also raises on malformed items, so the matching functions can read an item without checking
  // for its end.
  const char* ClassEnd(const char* p) {
    switch (*p++) {
      case kEsc:
        if (*p == '\0') luaL_error(L_, "malformed pattern (ends with '%%')");
        return p + 1;
      case '[':
        if (*p == '^') ++p;
        // The body runs before the test, so a ']' right after '[' or '[^' is a member of the set:
        // "[]]" matches a closing bracket.
        do {
          if (*p == '\0') luaL_error(L_, "malformed pattern (missing ']')");
          if (*(p++) == kEsc && *p != '\0') ++p;
        } while (*p != ']');
        return p + 1;
      default:
        return p;
    }
  }

  static bool MatchClass(int c, int cl) {
    bool res;
    switch (ToLower(cl)) {
      case 'a': res = IsAlpha(c); break;
      case 'c': res = IsCntrl(c); break;
      case 'd': res = IsDigit(c); break;
      case 'l': res = IsLower(c); break;
      case 'p': res = IsPunct(c); break;
      case 's': res = IsSpace(c); break;
      case 'u': res = IsUpper(c); break;
      case 'w': res = IsAlnum(c); break;
      case 'x': res = IsXDigit(c); break;
      case 'z': res = c == 0; break;
      default: return cl == c;
    }
    // An upper-case letter negates its class: '%D' lowers to 'd' and returns the opposite of
    // IsDigit.
    return IsLower(cl) ? res : !res;
  }

  // p at the '[', ec at the closing ']'.
  static bool MatchBracket(int c, const char* p, const char* ec) {
    bool sig = true;
    if (*(p + 1) == '^') {
      sig = false;
      ++p;
    }
    while (++p < ec) {
      if (*p == kEsc) {
        ++p;
        if (MatchClass(c, U(*p))) return sig;
      } else if (*(p + 1) == '-' && p + 2 < ec) {
        p += 2;
        if (U(*(p - 2)) <= c && c <= U(*p)) return sig;
      } else if (U(*p) == c) {
        return sig;
      }
    }
    return !sig;
  }

  static bool SingleMatch(int c, const char* p, const char* ep) {
    switch (*p) {
      case '.': return true;
      case kEsc: return MatchClass(c, U(*(p + 1)));
      case '[': return MatchBracket(c, p, ep - 1);
      default: return U(*p) == c;
    }
  }

  // p points at the two delimiters. For "%b()" on "(a(b))" the count goes 1, 2, 1, 0 and the
  // result is the position after the sixth byte.
  const char* MatchBalance(const char* s, const char* p) {
    if (*p == '\0' || *(p + 1) == '\0') luaL_error(L_, "unbalanced pattern");
    if (s >= src_end_ || *s != *p) return nullptr;
    char b = *p, e = *(p + 1);
    int cont = 1;
    while (++s < src_end_) {
      Step();
      // The closing delimiter is tested first, so when both delimiters are the same byte the next
      // occurrence closes the match.
      if (*s == e) {
        if (--cont == 0) return s + 1;
      } else if (*s == b) {
        ++cont;
      }
    }
    return nullptr;
  }

  // Takes as many items as possible, then gives them back one at a time until the rest matches.
  // For "a*ab" on "aab" it counts 2, fails on the rest, and succeeds with 1.
  const char* MaxExpand(const char* s, const char* p, const char* ep) {
    std::ptrdiff_t i = 0;
    while (s + i < src_end_ && SingleMatch(U(s[i]), p, ep)) {
      Step();
      ++i;
    }
    for (; i >= 0; --i) {
      if (const char* r = Match(s + i, ep + 1)) return r;
    }
    return nullptr;
  }

  // Tries the rest of the pattern first and takes one more item only when that fails. Each round
  // calls Match, which does the step counting.
  const char* MinExpand(const char* s, const char* p, const char* ep) {
    for (;;) {
      if (const char* r = Match(s, ep + 1)) return r;
      if (s < src_end_ && SingleMatch(U(*s), p, ep)) {
        ++s;
      } else {
        return nullptr;
      }
    }
  }

  const char* StartCapture(const char* s, const char* p, std::ptrdiff_t what) {
    if (level_ >= kPatternMaxCaptures) luaL_error(L_, "too many captures");
    capture_[level_] = {s, what};
    ++level_;
    const char* r = Match(s, p);
    // Undone on failure so that the caller's next alternative sees the captures as they were
    // before.
    if (!r) --level_;
    return r;
  }

  const char* EndCapture(const char* s, const char* p) {
    int l = CaptureToClose();
    capture_[l].len = s - capture_[l].init;
    const char* r = Match(s, p);
    if (!r) capture_[l].len = kCapUnfinished;
    return r;
  }

  // Searches from the newest capture down, so a ')' closes the innermost open one; numbers still
  // follow the order of the opening parentheses.
  int CaptureToClose() {
    for (int l = level_ - 1; l >= 0; --l) {
      if (capture_[l].len == kCapUnfinished) return l;
    }
    return luaL_error(L_, "invalid pattern capture");
  }

  const char* MatchBackReference(const char* s, int digit) {
    int l = digit - '1';
    // "%0" gives -1 here and is refused, as is a reference to a capture that is still open.
    if (l < 0 || l >= level_ || capture_[l].len == kCapUnfinished) luaL_error(L_, "invalid capture index");
    std::ptrdiff_t len = capture_[l].len;
    // A position capture has no text and so never matches.
    if (len < 0 || src_end_ - s < len || std::memcmp(capture_[l].init, s, len) != 0) return nullptr;
    return s + len;
  }

  const char* MatchLoop(const char* s, const char* p) {
    for (;;) {
      Step();
      switch (*p) {
        case '(':
          if (*(p + 1) == ')') return StartCapture(s, p + 2, kCapPosition);
          return StartCapture(s, p + 1, kCapUnfinished);
        case ')':
          return EndCapture(s, p + 1);
        case '\0':
          return s;
        case '$':
          // '$' is an anchor only as the last pattern character; elsewhere it falls through and
          // matches itself.
          if (*(p + 1) == '\0') return s == src_end_ ? s : nullptr;
          break;
        case kEsc:
          if (*(p + 1) == 'b') {
            s = MatchBalance(s, p + 2);
            if (!s) return nullptr;
            // Skips '%', 'b' and both delimiters; MatchBalance has already made sure that neither
            // is the closing NUL.
            p += 4;
            continue;
          }
          if (*(p + 1) == 'f') {
            p += 2;
            if (*p != '[') luaL_error(L_, "missing '[' after '%%f' in pattern");
            const char* ep = ClassEnd(p);
            // The subject's edges count as byte 0. "%f[%w]" on " ab" matches at offset 1, where a
            // space precedes and 'a' follows, and consumes nothing.
            int prev = s == src_init_ ? 0 : U(*(s - 1));
            int cur = s < src_end_ ? U(*s) : 0;
            if (MatchBracket(prev, p, ep - 1) || !MatchBracket(cur, p, ep - 1)) return nullptr;
            p = ep;
            continue;
          }
          if (IsDigit(U(*(p + 1)))) {
            s = MatchBackReference(s, U(*(p + 1)));
            if (!s) return nullptr;
            p += 2;
            continue;
          }
          break;
        default:
          break;
      }
      const char* ep = ClassEnd(p);
      bool m = s < src_end_ && SingleMatch(U(*s), p, ep);
      switch (*ep) {
        case '?':
          if (m) {
            if (const char* r = Match(s + 1, ep + 1)) return r;
          }
          // Taking the item failed or was impossible, so go on in this loop as if it were absent.
          p = ep + 1;
          continue;
        case '*':
          return MaxExpand(s, p, ep);
        case '+':
          return m ? MaxExpand(s + 1, p, ep) : nullptr;
        case '-':
          return MinExpand(s, p, ep);
        default:
          if (!m) return nullptr;
          ++s;
          p = ep;
          continue;
      }
    }
  }

  lua_State* L_;
  const char* src_init_;
  const char* src_end_;
  int level_ = 0;
  int depth_ = 0;
  unsigned steps_ = 0;
  Capture capture_[kPatternMaxCaptures];
};

// Turns a Lua position into one counted from the front: -1 with length 5 gives 5. A negative
// position before the start becomes 0.
std::ptrdiff_t RelativePosition(lua_Integer pos, std::size_t len) {
  if (pos < 0) pos += static_cast<lua_Integer>(len) + 1;
  return pos >= 0 ? static_cast<std::ptrdiff_t>(pos) : 0;
}

// Naive search, but one that checks the context while it compares.
const char* PlainFind(lua_State* L, const char* s, std::size_t ls, const char* p, std::size_t lp) {
  if (lp == 0) return s;
  if (lp > ls) return nullptr;
  std::size_t compared = 0;
  const char* last = s + (ls - lp);
  while (s <= last) {
    const void* hit = std::memchr(s, *p, static_cast<std::size_t>(last - s) + 1);
    if (!hit) return nullptr;
    s = static_cast<const char*>(hit);
    if (std::memcmp(s + 1, p + 1, lp - 1) == 0) return s;
    // Counts the pattern's length for each failed candidate, an upper bound on the bytes memcmp
    // looked at.
    compared += lp;
    if (compared >= kPlainCheckBytes) {
      compared = 0;
      RaiseIfContextDone(L);
    }
    ++s;
  }
  return nullptr;
}

int FindAux(lua_State* L, bool find) {
  std::size_t ls = 0, lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  std::ptrdiff_t init = RelativePosition(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init < 0) {
    init = 0;
  } else if (static_cast<std::size_t>(init) > ls) {
    // A start past the end is moved to the end, where an empty match is still possible:
    // find("abc", "", 10) returns 4 and 3.
    init = static_cast<std::ptrdiff_t>(ls);
  }
  if (find && (lua_toboolean(L, 4) || std::strpbrk(p, kSpecials) == nullptr)) {
    if (const char* hit = PlainFind(L, s + init, ls - init, p, lp)) {
      lua_pushinteger(L, hit - s + 1);
      lua_pushinteger(L, hit - s + static_cast<std::ptrdiff_t>(lp));
      return 2;
    }
  } else {
    bool anchor = *p == '^';
    if (anchor) ++p;
    Matcher ms(L, s, ls);
    const char* s1 = s + init;
    do {
      ms.Reset();
      if (const char* e = ms.Match(s1, p)) {
        if (find) {
          lua_pushinteger(L, s1 - s + 1);
          lua_pushinteger(L, e - s);
          // The null start makes PushAll add no whole match, so find without captures returns just
          // the two positions.
          return ms.PushAll(nullptr, nullptr) + 2;
        }
        return ms.PushAll(s1, e);
      }
    } while (s1++ < s + ls && !anchor);
  }
  lua_pushnil(L);
  return 1;
}

int Find(lua_State* L) { return FindAux(L, true); }
int MatchFn(lua_State* L) { return FindAux(L, false); }

// Upvalues are the subject, the pattern and the byte offset of the next attempt. No '^' is
// stripped here, so in gmatch it matches itself. Returning no values ends the script's loop.
int GmatchStep(lua_State* L) {
  std::size_t ls = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
  const char* p = lua_tostring(L, lua_upvalueindex(2));
  Matcher ms(L, s, ls);
  for (const char* src = s + static_cast<std::size_t>(lua_tointeger(L, lua_upvalueindex(3)));
       src <= s + ls; ++src) {
    ms.Reset();
    if (const char* e = ms.Match(src, p)) {
      lua_Integer next = e - s;
      if (e == src) ++next;  // an empty match moves on by one at least
      lua_pushinteger(L, next);
      lua_replace(L, lua_upvalueindex(3));
      return ms.PushAll(src, e);
    }
  }
  return 0;
}

int Gmatch(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  // Drops extra arguments so that the closure takes exactly subject, pattern and offset, in that
  // order.
  lua_settop(L, 2);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, GmatchStep, 3);
  return 1;
}

void AddReplacement(Matcher& ms, lua_State* L, luaL_Buffer* b, const char* s, const char* e) {
  std::size_t l = 0;
  const char* news = lua_tolstring(L, 3, &l);
  for (std::size_t i = 0; i < l; ++i) {
    if (news[i] != kEsc) {
      luaL_addchar(b, news[i]);
      continue;
    }
    ++i;  // a '%' at the end takes the string's closing NUL, as the library does
    if (!IsDigit(U(news[i]))) {
      luaL_addchar(b, news[i]);
    } else if (news[i] == '0') {
      luaL_addlstring(b, s, e - s);
    } else {
      // '1' maps to capture index 0. PushOne leaves one value on top, which luaL_addvalue pops
      // into the buffer.
      ms.PushOne(news[i] - '1', s, e);
      luaL_addvalue(b);
    }
  }
}

// Appends the replacement for one match. A table is looked up by the first capture, or by the
// whole match when there is none; a function receives the captures as arguments.
void AddValue(Matcher& ms, lua_State* L, luaL_Buffer* b, const char* s, const char* e) {
  switch (lua_type(L, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
      AddReplacement(ms, L, b, s, e);
      return;
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      int n = ms.PushAll(s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      ms.PushOne(0, s, e);
      lua_gettable(L, 3);
      break;
  }
  // A nil or false result keeps the matched text unchanged.
  if (!lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    lua_pushlstring(L, s, e - s);
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
}

int Gsub(lua_State* L) {
  std::size_t ls = 0;
  const char* src = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checkstring(L, 2);
  int tr = lua_type(L, 3);
  // The default, length plus one, is the most matches possible: an empty pattern matches "abc" at
  // 4 positions.
  int max_s = luaL_optint(L, 4, static_cast<int>(ls + 1));
  luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                "string/function/table expected");
  bool anchor = *p == '^';
  if (anchor) ++p;
  Matcher ms(L, src, ls);
  const char* end = src + ls;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  int n = 0;
  while (n < max_s) {
    ms.Reset();
    const char* e = ms.Match(src, p);
    if (e) {
      ++n;
      AddValue(ms, L, &b, src, e);
    }
    // A non-empty match jumps to its end. Otherwise one byte is copied so that the loop advances,
    // and at the end of the subject it stops. With "%w*" and "x", "abc" becomes "xx" with count 2:
    // the whole word, then the empty match at the end.
    if (e && e > src) {
      src = e;
    } else if (src < end) {
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  // Copies what was not scanned, after an anchored attempt or when the replacement limit was
  // reached.
  luaL_addlstring(&b, src, end - src);
  luaL_pushresult(&b);
  lua_pushinteger(L, n);
  return 2;
}

}  // namespace

void InstallPatternFunctions(lua_State* L, int idx) {
  // A relative index is made absolute because the pushes below would shift it: -1 with three
  // values becomes 3. Pseudo-indices stay as they are.
  idx = idx < 0 && idx > LUA_REGISTRYINDEX ? lua_gettop(L) + idx + 1 : idx;
  const std::pair<const char*, lua_CFunction> fns[] = {
      {"find", Find}, {"match", MatchFn}, {"gmatch", Gmatch}, {"gsub", Gsub}};
  for (const auto& [name, fn] : fns) {
    lua_pushcfunction(L, fn);
    lua_setfield(L, idx, name);
  }
  // The library's old name of gmatch, where it was built with it.
  lua_getfield(L, idx, "gfind");
  bool has_gfind = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (has_gfind) {
    lua_getfield(L, idx, "gmatch");
    lua_setfield(L, idx, "gfind");
  }
}

}  // namespace korrin::common::lua
