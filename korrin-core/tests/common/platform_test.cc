/*
 * Checks settings read from environment variables, the re-running of registered readers, and the
 * lookup of asset and Lua files. Variables are changed through a scope object that puts the old
 * values back, so tests do not affect one another. The file tests share a fixture that builds a
 * small temporary tree and points the location variables at it before the lookups run.
 */
#include "common/platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/platform/filesystem/filesystem.h"

namespace korrin::common::platform {
namespace {

// Sets variables for one test and restores the old values after it.
class EnvScope {
 public:
  ~EnvScope() {
    for (auto& [k, old] : saved_) {
      // A variable that was unset before is removed again and not left empty, because GetValue
      // treats the two differently.
      if (old) ::setenv(k.c_str(), old->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  void Set(const std::string& k, const char* v) {
    // Only the first Set of a name saves the old value. Saving again would record the test's own
    // value as the one to restore.
    if (!saved_.count(k)) {
      const char* old = std::getenv(k.c_str());
      // The value is copied at once, because a later setenv may invalidate the pointer that getenv
      // returned.
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v) ::setenv(k.c_str(), v, 1);
    else ::unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(EnvFlag, NamesValuesAndIntegers) {
  EXPECT_EQ(NormalizeEnvName("  korrin.ray.buffer.size \t"), "KORRIN_RAY_BUFFER_SIZE");
  EnvFlag f = NewEnvFlag("korrin.test.flag");
  EXPECT_EQ(f.alt_name, "KORRIN_TEST_FLAG");

  EnvScope env;
  auto def = [] { return std::string("default"); };
  env.Set("korrin.test.flag", nullptr);
  env.Set("KORRIN_TEST_FLAG", nullptr);
  EXPECT_EQ(f.GetValue(def), "default");
  env.Set("KORRIN_TEST_FLAG", "from-normalised");
  EXPECT_EQ(f.GetValue(def), "from-normalised");
  // The normalised name still has a value here, so the empty result also shows that the exact name
  // comes first.
  env.Set("korrin.test.flag", "");  // set but empty: used as it is
  EXPECT_EQ(f.GetValue(def), "");

  // Text that is not wholly a number within int falls back to 17: 99999999999 is too large, 12x
  // has a trailing letter and the empty string has no digits. 2147483647 is the largest int and is
  // kept.
  struct Case {
    const char* value;
    int want;
  } cases[] = {{nullptr, 17}, {"-3", -3}, {"99999999999", 17}, {"12x", 17}, {"", 17}, {"2147483647", 2147483647}};
  // Cleared so that it cannot answer in the case where the exact name is unset.
  env.Set("KORRIN_TEST_FLAG", nullptr);
  for (const auto& c : cases) {
    env.Set("korrin.test.flag", c.value);
    EXPECT_EQ(f.GetValueAsInt(17), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(EnvReload, RerunsAllAndJoinsFailures) {
  // The re-readers stay registered for the life of the process: they share
  // their state and fail only during this test's reload.
  auto runs = std::make_shared<int>(0);
  RegisterEnvReload([runs]() -> error {
    ++*runs;
    return *runs == 2 ? MakeError("first broke") : nullptr;
  });
  RegisterEnvReload([]() -> error { return nullptr; });
  // Reads the counter that the first re-reader raises, so it fails in the reload only if it runs
  // after that one.
  RegisterEnvReload([runs]() -> error { return *runs == 2 ? MakeError("third broke") : nullptr; });
  EXPECT_EQ(*runs, 1);  // ran once on registration
  error e = ReloadEnvSettings();
  EXPECT_EQ(*runs, 2);
  ASSERT_TRUE(e);
  // The first failure did not stop the rest, and the messages are joined by a newline in
  // registration order.
  EXPECT_EQ(e->Error(), "first broke\nthird broke");
  // A re-reader that fails on registration ends the process. The death test runs this in a child
  // process, so the failing one is not left registered here.
  EXPECT_DEATH(RegisterEnvReload([]() -> error { return MakeError("bad at start"); }),
               "bad at start");
}

class AssetDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/korrin-asset-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::mkdir((dir_ + "/sub").c_str(), 0700);
    std::ofstream(dir_ + "/sub/x.dat") << "payload";
    std::ofstream(dir_ + "/rules.LUA") << "-- lua";
    env_.Set("korrin.location.asset", dir_.c_str());
    env_.Set("korrin.location.confdir", dir_.c_str());
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
  // Destroyed with the fixture after TearDown, which restores the two location variables.
  EnvScope env_;
};

TEST_F(AssetDir, LocationsAndPathChecks) {
  EXPECT_EQ(GetAssetLocation("sub/x.dat"), dir_ + "/sub/x.dat");
  // A missing file still gets a path inside the asset directory; whether it exists is found out on
  // opening.
  EXPECT_EQ(GetAssetLocation("nowhere.dat"), dir_ + "/nowhere.dat");

  auto ok = filesystem::OpenAsset("sub/x.dat");
  ASSERT_TRUE(ok.ok()) << ok.err()->Error();
  EXPECT_EQ(ok->size, 7);

  // The last path goes one level down and two up, so it leaves the directory only once its dots
  // are resolved.
  for (const char* bad : {"../x.dat", "/etc/passwd", "", ".", "sub/../../x.dat"}) {
    auto r = filesystem::OpenAsset(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.err()->Error(), "common/platform/filesystem: asset path must stay in asset directory");
  }
  // This path stays inside the asset directory, so it passes the path check and fails for being a
  // directory.
  auto dir = filesystem::OpenAsset("sub");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.err()->Error(), "common/platform/filesystem: asset is not a regular file");
  EXPECT_FALSE(filesystem::OpenAsset("sub/missing.dat").ok());

  auto bytes = filesystem::ReadFile(dir_ + "/sub/x.dat");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "payload");
}

TEST_F(AssetDir, LuaScriptLookup) {
  // The upper-case extension is accepted, and the result keeps the file's own spelling.
  auto found = filesystem::ResolveLuaFile("rules.LUA");
  ASSERT_TRUE(found.ok()) << found.err()->Error();
  EXPECT_EQ(*found, dir_ + "/rules.LUA");
  // The final extension is what counts. No such file exists either, so this message shows that the
  // extension is judged first.
  auto ext = filesystem::ResolveLuaFile("rules.lua.txt");
  ASSERT_FALSE(ext.ok());
  EXPECT_EQ(ext.err()->Error(), "common/platform/filesystem: Lua file extension must be .lua");
  // An absolute path comes back unchanged without having to exist, whereas the relative name below
  // must be found.
  auto abs = filesystem::ResolveLuaFile("/no/such/script.lua");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(*abs, "/no/such/script.lua");
  EXPECT_FALSE(filesystem::ResolveLuaFile("missing.lua").ok());
}

}  // namespace
}  // namespace korrin::common::platform
