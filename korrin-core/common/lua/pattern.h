#pragma once

// The string library's pattern functions (find, match, gmatch, gsub) with
// Lua 5.1's pattern semantics and error texts, but bounded: the library's own
// matcher runs in C where the instruction hook never fires, so a pattern
// that backtracks exponentially would outlive any time limit. This one counts
// its steps and checks the state's context every kPatternCheckSteps of them.

#include <lua.h>

namespace korrin::common::lua {

inline constexpr unsigned kPatternCheckSteps = 4096;
// Nested matcher calls one pattern may make ("pattern too complex" past it).
inline constexpr int kPatternMaxDepth = 200;
// Captures one pattern may open ("too many captures" past it).
inline constexpr int kPatternMaxCaptures = 32;

// Replaces find, match, gmatch and gsub (and gfind, where present) in the
// table at idx.
void InstallPatternFunctions(lua_State* L, int idx);

}  // namespace korrin::common::lua
