#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TivaneUI/recovery_code_editor.h"

namespace tivane::ui {
namespace {

using In = RecoveryCodeInput;

TEST(RecoveryCodeInputTest, WritesKeepAtMost8193CharactersWithoutSplittingPairs) {
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two UTF-16 units
  struct Case {
    const char* name;
    QString text;
    qsizetype kept;
  } cases[] = {
      {"short", "tivane-recovery-1:abc", 21},
      {"exactly the limit", QString(8193, 'a'), 8193},
      {"one past", QString(8194, 'a'), 8193},
      {"pairs count once", emoji.repeated(5000), 10000},  // 5000 characters, under the limit
      {"pairs past the limit", emoji.repeated(9000), 2 * 8193},
      {"a pair at the cut", QString(8192, 'a') + emoji + "b", 8194},
      {"a lone high surrogate at the cut", QString(8192, 'a') + QChar(0xD83D) + QString(5, 'b'), 8193},
  };
  for (const auto& c : cases) {
    const QString kept = In::limit(c.text);
    EXPECT_EQ(kept.size(), c.kept) << c.name;
    EXPECT_TRUE(c.text.startsWith(kept)) << c.name;
  }
}

TEST(RecoveryCodeInputTest, FilesAreReadTo8192BytesAndDecodedWithReplacement) {
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(In::fromFile(bytes("  tivane-recovery-1:x\n")), QString("  tivane-recovery-1:x\n")) << "kept as it is";
  EXPECT_EQ(In::fromFile(bytes("a\xFF" "b")), QString("a\uFFFD" "b"));
  std::string big(8191, 'a');
  big += "\xF0\x9F\x98\x80zz";  // a four-byte character cut after its first byte
  const QString d = In::fromFile(bytes(big));
  EXPECT_EQ(d.size(), 8192);
  EXPECT_EQ(d.back(), QChar(0xFFFD));
  EXPECT_TRUE(In::fromFile({}).isEmpty());
}

TEST(RecoveryCodeInputTest, CanAdd) {
  EXPECT_TRUE(In::canAdd("x", false));
  EXPECT_FALSE(In::canAdd("x", true));
  EXPECT_FALSE(In::canAdd(" \n\t ", false));
  EXPECT_FALSE(In::canAdd("", false));
}

}  // namespace
}  // namespace tivane::ui
