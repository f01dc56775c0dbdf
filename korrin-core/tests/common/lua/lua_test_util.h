#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "common/lua/bridge.h"
#include "common/lua/lua.h"

namespace korrin::testutil {

// Script files in a folder of their own, removed with it.
class ScriptDir {
 public:
  ScriptDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korrin-lua-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
  }
  ~ScriptDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

 private:
  std::filesystem::path dir_;
};

// The outcome of a chunk run in a sandboxed state: its one result's safe text,
// or the error's text.
struct Outcome {
  bool ok = false;
  std::string text;
};

inline Outcome RunChunk(common::lua::State& st, const std::string& code) {
  lua_State* L = st.L();
  int top = lua_gettop(L);
  if (luaL_loadbuffer(L, code.data(), code.size(), "=case") != 0) {
    Outcome o{false, lua_tostring(L, -1)};
    lua_settop(L, top);
    return o;
  }
  if (error e = st.PCall(0, 1)) return {false, e->Error()};
  Outcome o{true, common::lua::SafeText(L, -1)};
  lua_settop(L, top);
  return o;
}

// A chunk and what it gives: whether it succeeds, and a part of its
// result's or error's text.
struct ChunkCase {
  const char* code;
  bool ok;
  const char* want;
};

inline void ExpectChunks(common::lua::State& st, std::span<const ChunkCase> cases) {
  for (const auto& c : cases) {
    Outcome o = RunChunk(st, c.code);
    EXPECT_EQ(o.ok, c.ok) << c.code << ": " << o.text;
    EXPECT_NE(o.text.find(c.want), std::string::npos) << c.code << ": " << o.text;
  }
}

}  // namespace korrin::testutil
