/*
 * Covers the update folder's file names and clean-up, the check of a finished image by size and
 * hash, the percent counter and the download line's text. The fixture gives each file test an
 * UpdateFiles rooted in a temporary folder. The tests touch two pieces of shared state, the
 * XDG_CACHE_HOME variable and the chosen language, and put both back for the tests that follow.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "TivaneKit/formatting.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/update_files.h"
#include "testutil/openssl_signer.h"

namespace tivane::kit {
namespace {

class UpdateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tivane-kit-updates-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    // The parent "a" doesn't exist yet, so prepare() has to create the whole path.
    files_.folder = dir_ / "a" / "Updates";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  UpdateFiles files_;
};

TEST_F(UpdateFilesTest, NamesAndStandardFolder) {
  const std::string h1 = "ABCDEF0123456789" + std::string(48, '0');
  const std::string h2 = "abcdef0123456789" + std::string(48, '1');  // differs only after 16
  const std::string h3 = "abcdef012345678a" + std::string(48, '0');
  EXPECT_EQ(files_.file("1.2").filename(), "Tivane-VPN-1.2.dmg");
  EXPECT_EQ(files_.partial("1.2", h1).filename(), "Tivane-VPN-1.2.dmg.abcdef0123456789.part");
  // The partial name takes the first 16 hex digits in lower case, so h1 and h2 share a file. h3
  // differs in the 16th digit, and a new version also changes the name.
  EXPECT_EQ(files_.partial("1.2", h1), files_.partial("1.2", h2));
  EXPECT_NE(files_.partial("1.2", h1), files_.partial("1.2", h3));
  EXPECT_NE(files_.partial("1.2", h1), files_.partial("1.3", h1));

  const char* before = std::getenv("XDG_CACHE_HOME");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  setenv("XDG_CACHE_HOME", dir_.c_str(), 1);
  EXPECT_EQ(UpdateFiles::standard().folder, dir_ / "com.tivanevpn.app" / "Updates");
  if (saved) {
    setenv("XDG_CACHE_HOME", saved->c_str(), 1);
  } else {
    unsetenv("XDG_CACHE_HOME");
  }
}

TEST_F(UpdateFilesTest, MatchesAgreesWithSha256sumAndRemoveAllKeepsByName) {
  files_.prepare();
  files_.prepare();  // an existing folder is no error
  const auto f = files_.folder / "image.dmg";
  {
    // The inner scope closes the stream, so all 3145732 bytes are on disk before sha256sum reads
    // them.
    std::ofstream out(f, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 3; ++i) out << chunk;
    out << "tail";
  }
  const std::string sum = testing::runCommand("sha256sum " + f.string() + " | cut -c1-64");
  const std::string expected = sum.substr(0, 64);
  const int64_t size = 3 * (1 << 20) + 4;
  EXPECT_EQ(UpdateFiles::sha256(f), expected);
  EXPECT_TRUE(files_.matches(f, size, expected));
  std::string upper = expected;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(files_.matches(f, size, upper));
  EXPECT_FALSE(files_.matches(f, size - 1, expected));
  EXPECT_FALSE(files_.matches(f, size, std::string(64, '0')));
  // A missing file is simply no match here, while sha256 throws for it.
  EXPECT_FALSE(files_.matches(files_.folder / "missing", size, expected));
  EXPECT_THROW(UpdateFiles::sha256(files_.folder / "missing"), std::system_error);

  std::ofstream(files_.folder / "other.part") << "x";
  std::filesystem::create_directories(files_.folder / "sub");
  files_.removeAll({dir_ / "elsewhere" / "image.dmg"});  // by name only
  EXPECT_TRUE(std::filesystem::exists(f));
  EXPECT_FALSE(std::filesystem::exists(files_.folder / "other.part"));
  EXPECT_FALSE(std::filesystem::exists(files_.folder / "sub"));
  // With nothing to keep, the folder is emptied but stays in place itself.
  files_.removeAll({});
  EXPECT_TRUE(std::filesystem::is_empty(files_.folder));
}

TEST(UpdatePercentTest, EachPercentOnceInOrder) {
  UpdatePercent zero(0);
  // With a total of 0, the first call gives 100 and the next gives nothing.
  EXPECT_EQ(zero.next(1), 100);
  EXPECT_EQ(zero.next(5), std::nullopt);

  UpdatePercent p(1000);
  // A negative count is held at 0%, so 5 of 1000, also 0%, gives nothing new. 10 gives 1, going
  // back to 9 gives nothing, and 2000 is capped at 100. INT64_MAX times 100 wouldn't fit in 64
  // bits.
  EXPECT_EQ(p.next(-3), 0);
  EXPECT_EQ(p.next(5), std::nullopt);
  EXPECT_EQ(p.next(10), 1);
  EXPECT_EQ(p.next(9), std::nullopt);
  EXPECT_EQ(p.next(2000), 100);
  EXPECT_EQ(p.next(INT64_MAX), std::nullopt);

  UpdatePercent first(1000);
  EXPECT_EQ(first.next(5), 0);
  EXPECT_EQ(first.next(5), std::nullopt);

  // Many threads: every percent comes out exactly once.
  UpdatePercent shared(100000);
  std::atomic<int> handed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // One percent is 1000 bytes, so steps of 7 reach each one from 0 to 99. The last step is
      // 99995, so 100 needs the extra call below. Four threads share the counter, yet the sum must
      // be 101.
      for (int64_t b = 0; b <= 100000; b += 7) {
        if (shared.next(b)) ++handed;
      }
      if (shared.next(100000)) ++handed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(handed.load(), 101);
}

TEST(DownloadLineTest, MegabytesAndLine) {
  EXPECT_EQ(Formatting::megabytes(0, "en_US"), "0.0");
  // A megabyte is 1000000 bytes here, rounded to one decimal: 1.049999 gives 1.0 and 1.050001
  // gives 1.1.
  EXPECT_EQ(Formatting::megabytes(1049999, "en_US"), "1.0");
  EXPECT_EQ(Formatting::megabytes(1050001, "en_US"), "1.1");
  EXPECT_EQ(Formatting::megabytes(-5, "en_US"), "0.0");
  EXPECT_EQ(Formatting::megabytes(1234567890, "en_US"), "1,234.6");
  EXPECT_EQ(Formatting::megabytes(1234567890, "id_ID"), "1.234,6");

  L10n::setChosenLanguage("en");
  // The percent comes from the third argument, not from the byte counts, which would give about
  // 12%. The chosen language sets the decimal sign.
  EXPECT_EQ(Formatting::downloadLine(12300000, 98800000, 0.42), "42% \u00B7 12.3 / 98.8 MB");
  L10n::setChosenLanguage("id");
  EXPECT_EQ(Formatting::downloadLine(12300000, 98800000, 0.42), "42% \u00B7 12,3 / 98,8 MB");
  L10n::setChosenLanguage(std::nullopt);
}

}  // namespace
}  // namespace tivane::kit
