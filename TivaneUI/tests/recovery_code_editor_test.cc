/*
 * Checks the limits on recovery code text, first as plain functions over strings and bytes, then
 * through the editor sheet itself. A fake target keeps each submitted text together with its
 * completion callback, so the test decides when a request ends and with what answer. Typed or
 * pasted text is cut at 8193 characters while a file is cut at 8192 bytes, so the size left in the
 * editor also tells which path filled it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include "TivaneUI/recovery_code_editor.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

using In = RecoveryCodeInput;

TEST(RecoveryCodeInputTest, WritesKeepAtMost8193CharactersWithoutSplittingPairs) {
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two UTF-16 units
  struct Case {
    const char* name;
    QString text;
    // Length in UTF-16 units, which is what QString::size() counts, while the limit counts
    // characters. 9000 pairs are cut to 8193 characters, so 16386 units; 8192 letters and one pair
    // are 8193 characters but 8194 units. A high surrogate without its partner counts as one
    // character of one unit.
    qsizetype kept;
  } cases[] = {
      {"short", "tivane-recovery-1:abc", 21},
      {"exactly the limit", QString(8193, 'a'), 8193},
      {"one past", QString(8194, 'a'), 8193},
      {"pairs count once", emoji.repeated(5000), 10000},  // 5000 characters, under the limit
      {"pairs past the limit", emoji.repeated(9000), 2 * 8193},
      {"a pair at the cut", QString(8192, 'a') + emoji + "b", 8194},
      {"a lone high surrogate at the cut", QString(8192, 'a') + QChar(0xD83D) + QString(5, 'b'),
       8193},
  };
  for (const auto& c : cases) {
    const QString kept = In::limit(c.text);
    EXPECT_EQ(kept.size(), c.kept) << c.name;
    // The size alone would also fit text cut at the wrong end, so the result must be a prefix of
    // the input.
    EXPECT_TRUE(c.text.startsWith(kept)) << c.name;
  }
}

TEST(RecoveryCodeInputTest, FilesAreReadTo8192BytesAndDecodedWithReplacement) {
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(In::fromFile(bytes("  tivane-recovery-1:x\n")), QString("  tivane-recovery-1:x\n"))
      << "kept as it is";
  // 0xFF cannot occur in UTF-8 and becomes one U+FFFD. The literal is split because a hex escape
  // swallows every hex digit after it, and "b" is one.
  EXPECT_EQ(In::fromFile(bytes("a\xFF"
                               "b")),
            QString("a\uFFFD"
                    "b"));
  // 8191 letters and the first byte of the emoji fill the 8192 bytes. That lone byte decodes to
  // one replacement character, so the result is 8191 + 1 units long.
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

namespace tivane::ui {
namespace {

// Never answers by itself: a request stays open until the test calls the stored callback, with a
// text to refuse or std::nullopt to accept.
class FakeTarget : public RecoveryCodeTarget {
 public:
  std::vector<std::pair<std::string, std::function<void(std::optional<std::string>)>>> adds;
  void addRecoveryCode(const std::string& t,
                       std::function<void(std::optional<std::string>)> done) override {
    adds.emplace_back(t, std::move(done));
  }
};

TEST(RecoveryCodeEditorTest, AddsTheTextAsEnteredAndKeepsItOnARefusal) {
  FakeTarget target;
  int added = 0;
  RecoveryCodeEditor e(target, "", std::nullopt, [&] { ++added; });
  e.show();
  auto* symbol = e.findChild<QWidget*>("problemSymbol");
  ASSERT_NE(symbol, nullptr) << "no warning symbol";
  EXPECT_FALSE(symbol->isVisible()) << "no problem yet";
  const int height = e.sizeHint().height();
  EXPECT_FALSE(e.addButton()->isEnabled());
  // The keys build up "  \n ", and later typing appends to it, which is why the submitted text
  // starts with these four characters.
  QTest::keyClicks(e.editor(), "  ");
  QTest::keyClick(e.editor(), Qt::Key_Return);
  QTest::keyClicks(e.editor(), " ");
  EXPECT_FALSE(e.addButton()->isEnabled()) << "white space only";
  QTest::keyClicks(e.editor(), "tivane-recovery-1:abc ");
  ASSERT_TRUE(e.addButton()->isEnabled());
  QTest::mouseClick(e.addButton(), Qt::LeftButton);
  QTest::mouseClick(e.addButton(), Qt::LeftButton);
  ASSERT_EQ(target.adds.size(), 1u) << "one request while adding";
  EXPECT_EQ(target.adds[0].first, "  \n tivane-recovery-1:abc ") << "not trimmed";
  EXPECT_FALSE(e.openButton()->isEnabled());
  target.adds[0].second("This recovery code is not signed by Tivane.");
  EXPECT_EQ(e.problem(), "This recovery code is not signed by Tivane.");
  EXPECT_TRUE(symbol->isVisible()) << "the warning symbol leads the problem";
  EXPECT_EQ(e.sizeHint().height(), height) << "the sheet keeps its height";
  EXPECT_EQ(e.editor()->toPlainText().toStdString(), "  \n tivane-recovery-1:abc ");
  EXPECT_TRUE(e.isVisible());
  EXPECT_EQ(added, 0);
  // The refusal has to enable the button again without an edit; otherwise there is no adds[1] to
  // answer.
  QTest::mouseClick(e.addButton(), Qt::LeftButton);
  target.adds[1].second(std::nullopt);
  EXPECT_EQ(added, 1);
  EXPECT_FALSE(e.isVisible());
}

TEST(RecoveryCodeEditorTest, PastesAreCutAndFilesReadToTheirLimit) {
  FakeTarget target;
  RecoveryCodeEditor e(target, "", "An earlier problem", {});
  e.editor()->insertPlainText(QString(9000, 'x'));
  EXPECT_EQ(e.editor()->toPlainText().size(), 8193);
  EXPECT_EQ(e.problem(), "An earlier problem") << "typing leaves the problem line alone";

  const auto dir =
      std::filesystem::temp_directory_path() / ("tivane-rc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "code.txt";
  // The temporary stream closes at the end of this statement, so all 28 + 9000 bytes are on disk
  // before openFile() reads them.
  std::ofstream(file) << "Hello\ntivane-recovery-1:xyz\n" << std::string(9000, 'y');
  std::optional<std::filesystem::path> pick = file;
  // Captures `pick` by reference, so assigning to it later changes what the next openFile() gets.
  e.chooseFile = [&] { return pick; };
  e.openFile();
  // 8192 rather than 8193 shows that the file replaced the pasted text and was cut by the byte
  // limit.
  EXPECT_EQ(e.editor()->toPlainText().size(), 8192);
  EXPECT_TRUE(e.editor()->toPlainText().startsWith("Hello\ntivane-recovery-1:xyz\n"));
  EXPECT_FALSE(e.problem()) << "a loaded file clears the problem";
  // A file that cannot be read, or an empty one, changes nothing.
  std::ofstream(dir / "empty.txt").close();
  pick = dir / "empty.txt";
  e.openFile();
  pick = dir / "missing.txt";
  e.openFile();
  EXPECT_EQ(e.editor()->toPlainText().size(), 8192);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tivane::ui
