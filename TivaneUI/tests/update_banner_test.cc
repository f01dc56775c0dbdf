/*
 * Tests the update banner from three sides: the content derived from a model, the actions behind
 * its buttons, and what the widget paints and animates. Tests write the fake model's fields
 * directly, call publish() when a live banner has to notice, and run stored callbacks by hand to
 * decide when a download or a hash read ends. The action tests use real files in a temporary
 * folder and an opener that records paths. That opener and the reduce motion override outlive a
 * single test, so TearDown clears the first and the motion test sets the second.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <QPushButton>
#include <QtTest/QTest>

#include "TivaneKit/formatting.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/desktop_open.h"
#include "TivaneUI/update_banner.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

namespace fs = std::filesystem;
using Download = kit::UpdateDownloadState;
using State = UpdateBannerContent::State;

class FakeUpdateModel : public UpdateModel {
 public:
  bool isConnecting = false;
  Download download;
  bool hidden = false;
  std::optional<kit::AvailableUpdate> available, newer;
  kit::UpdateFiles files;
  std::vector<std::function<void(std::optional<fs::path>)>> installs;
  int postponed = 0, hides = 0;

  bool connecting() const override { return isConnecting; }
  const Download& updateDownload() const override { return download; }
  bool updateDownloadHidden() const override { return hidden; }
  const std::optional<kit::AvailableUpdate>& availableUpdate() const override { return available; }
  const std::optional<kit::AvailableUpdate>& newerVersion() const override { return newer; }
  const kit::UpdateFiles& updateFiles() const override { return files; }
  // Nothing is downloaded here. The callback is kept so that a test can finish the installation
  // later, with a path for success or std::nullopt for none, and in an order of its choosing.
  void installUpdate(std::function<void(std::optional<fs::path>)> done) override {
    installs.push_back(std::move(done));
  }
  void postponeUpdate() override { ++postponed; }
  void hideUpdateDownload() override { ++hides; }
  // Held, as the app's model answers on a later turn; none held: at once.
  std::vector<std::function<void()>> reads;
  bool holdReads = false;
  int hashed = 0;
  void imageMatches(const fs::path& file, int64_t size, const std::string& sha256,
                    std::function<void(bool)> done) override {
    ++hashed;
    // The file is compared inside the closure, so a held read sees the image as it is when the
    // test runs the read, not as it was when asked. The closure keeps a pointer to this model,
    // which must outlive it.
    auto read = [this, file, size, sha256, done = std::move(done)] {
      done(files.matches(file, size, sha256));
    };
    if (holdReads)
      reads.push_back(std::move(read));
    else
      read();
  }
  void publish() { changed(); }
};

// The offer has no size and no digest. A test that wants the image to be openable has to fill in
// both, as SetUp does.
kit::AvailableUpdate offer(const std::string& v, bool required = false,
                           std::optional<std::string> notes = {}) {
  kit::AvailableUpdate u;
  u.latest = v;
  u.required = required;
  u.notes = std::move(notes);
  u.url = "https://203.0.113.10/Tivane-VPN-" + v + ".dmg";
  return u;
}

TEST(UpdateBannerContentTest, StatesPerModel) {
  struct Case {
    const char* name;
    std::function<void(FakeUpdateModel&)> set;
    State state;
    std::string icon, title;
    std::vector<std::string> lines, buttons;
  } cases[] = {
      {"nothing offered", [](auto&) {}, State::none, "", "", {}, {}},
      {"offer",
       [](auto& m) { m.available = offer("2.1"); },
       State::offer,
       "arrow.down.circle.fill",
       "New version available",
       {"Tivane VPN 2.1 is ready to install."},
       {"Update", "Later"}},
      {"offer with notes",
       [](auto& m) { m.available = offer("2.1", false, "Faster."); },
       State::offer,
       "arrow.down.circle.fill",
       "New version available",
       {"Tivane VPN 2.1 is ready to install.", "Faster."},
       {"Update", "Later"}},
      {"required",
       [](auto& m) { m.available = offer("3.0", true); },
       State::offer,
       "arrow.down.circle.fill",
       "New version available",
       {"Update to keep connecting."},
       {"Update"}},
      {"connecting hides an offer",
       [](auto& m) {
         // The offer alone would give State::offer, as the case above shows, so this pins down
         // that connecting takes precedence.
         m.available = offer("2.1");
         m.isConnecting = true;
       },
       State::none,
       "",
       "",
       {},
       {}},
      {"connecting hides a failure",
       [](auto& m) {
         m.download.value = Download::Failed{};
         m.isConnecting = true;
       },
       State::none,
       "",
       "",
       {},
       {}},
      {"downloading",
       [](auto& m) {
         // The expected line comes from the same formatter, so the case checks which figures reach
         // it and in what order, not the wording.
         m.download.value = Download::Downloading{0.42, 42'000'000, 100'000'000};
       },
       State::downloading,
       "arrow.down.circle.fill",
       "Downloading the update",
       {kit::Formatting::downloadLine(42'000'000, 100'000'000, 0.42)},
       {"Hide"}},
      {"hidden download",
       [](auto& m) {
         m.download.value = Download::Downloading{0.4, 4, 10};
         m.hidden = true;
       },
       State::none,
       "",
       "",
       {},
       {}},
      // The image name is known but no digest: the image is not offered.
      {"ready without any version",
       [](auto& m) { m.download.value = Download::Ready{"/x/Tivane-VPN-2.1.dmg"}; },
       State::ready,
       "checkmark.circle.fill",
       "Ready to install",
       {},
       {"Hide"}},
      {"ready, newer version wins",
       [](auto& m) {
         // Both versions are set to different numbers, so the line shows which one was used: 2.2
         // from newerVersion(), not 2.1 from availableUpdate(). Neither offer has a digest, hence
         // no Open button.
         m.download.value = Download::Ready{"/x/a.dmg"};
         m.newer = offer("2.2");
         m.available = offer("2.1");
       },
       State::ready,
       "checkmark.circle.fill",
       "Ready to install",
       {"Tivane VPN 2.2 is ready to install."},
       {"Hide"}},
      {"failed",
       [](auto& m) { m.download.value = Download::Failed{}; },
       State::failed,
       "arrow.down.circle.fill",
       "New version available",
       {"The update could not be downloaded. Try again."},
       {"Update", "Hide"}},
  };
  for (const auto& c : cases) {
    // A fresh model for each row keeps the fields set by one case out of the next.
    FakeUpdateModel m;
    c.set(m);
    const auto got = UpdateBannerContent::of(m);
    EXPECT_EQ(got.state, c.state) << c.name;
    EXPECT_EQ(got.icon, c.icon) << c.name;
    EXPECT_EQ(got.title, c.title) << c.name;
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.buttons, c.buttons) << c.name;
    // shows() has to agree with the content: true exactly when the state is something other than
    // none.
    EXPECT_EQ(UpdateBanner::shows(m), c.state != State::none) << c.name;
  }
}

// Fractions are clamped to 0..1 before use, and NaN counts as 0. On a 200 wide bar 0.125 fills 25
// and 1.2 fills 200. The announced value is rounded, so 12.5% reads as 13%.
TEST(UpdateProgressBarTest, FillAndAnnouncedValue) {
  struct Case {
    double f, fill;
    const char* value;
  } cases[] = {{-0.1, 0, "0%"},   {0, 0, "0%"},       {0.125, 25, "13%"},
               {0.5, 100, "50%"}, {1.2, 200, "100%"}, {std::nan(""), 0, "0%"}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(UpdateProgressBar::fill(c.f, 200), c.fill) << c.f;
    EXPECT_EQ(UpdateProgressBar::accessibilityValue(c.f), c.value) << c.f;
  }
}

// A private image folder with one image and an offer that carries its digest.
class UpdateActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes that run side by side out of
    // each other's folders.
    root = fs::temp_directory_path() /
           ("tivane-update-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run may have left, and also lets a test call SetUp() again halfway
    // through to get a new folder and image.
    fs::remove_all(root);
    m.files.folder = root / "Updates";
    fs::create_directories(m.files.folder);
    // Sets the mode to exactly 0700, whatever the umask gave the new folder.
    fs::permissions(m.files.folder, fs::perms::owner_all);
    image = m.files.file("2.1");
    write(image, "the disk image");
    auto u = offer("2.1");
    // "the disk image" is 14 bytes long. The digest on the next line is taken from the file
    // itself, so the image has to be written first.
    u.size = 14;
    u.sha256 = kit::UpdateFiles::sha256(image);
    m.available = u;
    m.download.value = Download::Ready{image};
    DesktopOpen::setOpener([this](const std::string& t) {
      opened.push_back(t);
      return true;
    });
  }
  void TearDown() override {
    // The opener captures this fixture, which is destroyed after the test, so it must not stay
    // installed.
    DesktopOpen::setOpener({});
    fs::permissions(root, fs::perms::owner_all);
    fs::remove_all(root);
  }
  static void write(const fs::path& p, const std::string& s) {
    // The temporary stream is closed at the end of the statement, so the bytes are on file before
    // a caller hashes or opens it.
    std::ofstream(p, std::ios::binary) << s;
  }

  fs::path root, image;
  FakeUpdateModel m;
  std::vector<std::string> opened;
};

TEST_F(UpdateActionsTest, OpensOnlyAnImageThatStillMatches) {
  // Reads are not held here, so open() has its answer before it returns and the result can be
  // checked right away.
  UpdateActions::open(image, m);
  EXPECT_EQ(opened, std::vector<std::string>{image.string()});
  EXPECT_TRUE(m.installs.empty());

  // Altered since the download, at the same size: removed and fetched again.
  write(image, "the disk imagX");
  UpdateActions::open(image, m);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_FALSE(fs::exists(image));
  ASSERT_EQ(m.installs.size(), 1u);

  // The new download comes back wrong too: not opened, not fetched a third time.
  write(image, "short");
  // Ends the download with a 5 byte file where 14 are expected. The count of installs stays at 1,
  // which shows that a failed check after a download does not start another.
  m.installs[0](image);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(m.installs.size(), 1u);

  // Deleted: downloaded again, and opened when the fresh copy checks out.
  fs::remove(image);
  UpdateActions::open(image, m);
  ASSERT_EQ(m.installs.size(), 2u);
  write(image, "the disk image");
  m.installs[1](image);
  EXPECT_EQ(opened.size(), 2u);
}

// The image is read once: after the model's answer for an image opened
// later, never again for the download that has just hashed it.
TEST_F(UpdateActionsTest, AnImageIsHashedOnceAndOpenedOnTheAnswer) {
  m.holdReads = true;
  UpdateActions::open(image, m);
  EXPECT_TRUE(opened.empty()) << "opened before the image was read";
  ASSERT_EQ(m.reads.size(), 1u);
  m.reads[0]();
  EXPECT_EQ(opened, std::vector<std::string>{image.string()});

  // A fresh download: its bytes were hashed as they came.
  UpdateActions::update(m);
  ASSERT_EQ(m.installs.size(), 1u);
  // Finishes the download that update() started. The image opens while the hash count stays at the
  // 1 from the first open().
  m.installs[0](image);
  EXPECT_EQ(m.hashed, 1);
  EXPECT_EQ(opened.size(), 2u);

  // Altered while the read runs: removed and fetched again on the answer.
  UpdateActions::open(image, m);
  write(image, "the disk imagX");
  // Index 1 is the read asked for by the second open(); update() added none. The file was changed
  // after the request but before this call, so the answer is a mismatch.
  m.reads[1]();
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_FALSE(fs::exists(image));
  EXPECT_EQ(m.installs.size(), 2u);
}

TEST_F(UpdateActionsTest, RefusesImagesWithoutDigestOrOutsideAPrivateFolder) {
  m.available->sha256.reset();
  UpdateActions::open(image, m);
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(m.installs.empty()) << "no digest: nothing to download against either";
  EXPECT_EQ(UpdateBannerContent::of(m).buttons, std::vector<std::string>{"Hide"});

  // Restores the digest, the folder and the image. The lists of opened paths and installs are not
  // reset, but both are still empty at this point, so the counts below start from 0.
  SetUp();
  // A folder open to others is closed before the image is trusted.
  fs::permissions(m.files.folder,
                  fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  UpdateActions::open(image, m);
  EXPECT_EQ(opened.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(m.files.folder.c_str(), &st), 0);
  // The folder went in as 0777, so open() itself must have narrowed it to 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An image that became a link to another file is not followed.
  const fs::path other = root / "other.dmg";
  write(other, "the disk image");
  fs::remove(image);
  // The target has the same 14 bytes, so size and digest would match through the link. The refusal
  // has to come from noticing the link.
  fs::create_symlink(other, image);
  UpdateActions::open(image, m);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(fs::exists(other)) << "the link's target is left alone";

  // A folder that is a link is unsafe: nothing opened, nothing fetched.
  const fs::path real = root / "real";
  fs::rename(m.files.folder, real);
  fs::create_symlink(real, m.files.folder);
  // Counted here because the link case above does not say whether it asked for a download.
  const size_t installs = m.installs.size();
  // By now the image is a link or gone, yet the answer is about the folder, so the folder is
  // judged ahead of the file.
  EXPECT_EQ(UpdateActions::check(m.files, {image, 14, *m.available->sha256}),
            UpdateActions::Check::unsafeFolder);
  UpdateActions::open(image, m);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(m.installs.size(), installs);
}

TEST_F(UpdateActionsTest, BannerButtonsStartTheirOperationsAndTwoUpdateTapsOpenOnce) {
  // SetUp leaves a finished download; with Idle the banner falls back to the offer and its Update
  // and Later buttons.
  m.download.value = Download::Idle{};
  UpdateBanner banner(m, false);
  banner.resize(420, banner.heightForWidth(420));
  banner.show();
  ASSERT_NE(banner.button("Later"), nullptr);
  QTest::mouseClick(banner.button("Later"), Qt::LeftButton);
  EXPECT_EQ(m.postponed, 1);
  QTest::mouseClick(banner.button("Update"), Qt::LeftButton);
  QTest::mouseClick(banner.button("Update"), Qt::LeftButton);
  // Both taps reach the model. Opening once depends on how the two callbacks end: the one given
  // std::nullopt opens nothing, the one given the image opens it.
  ASSERT_EQ(m.installs.size(), 2u);
  m.installs[1](std::nullopt);  // the model runs one installation at a time
  m.installs[0](image);
  EXPECT_EQ(opened, std::vector<std::string>{image.string()});

  m.download.value = Download::Ready{image};
  m.publish();
  // Unlike the ready cases in the table, this offer carries a digest, so Open is present.
  ASSERT_NE(banner.button("Open"), nullptr);
  QTest::mouseClick(banner.button("Open"), Qt::LeftButton);
  EXPECT_EQ(opened.size(), 2u);
  QTest::mouseClick(banner.button("Hide"), Qt::LeftButton);
  EXPECT_EQ(m.hides, 1);
  m.isConnecting = true;
  m.publish();
  EXPECT_FALSE(banner.isVisible());
  (void)testing::grab(banner);
}

TEST(UpdateBannerPaintTest, PanelAndWindowBackgrounds) {
  FakeUpdateModel m;
  m.download.value = Download::Downloading{0.5, 5, 10};
  for (bool inPanel : {false, true}) {
    UpdateBanner b(m, inPanel);
    b.resize(400, b.heightForWidth(400));
    const QImage img = testing::grab(b);
    const QColor c = img.pixelColor(200, 4);
    if (inPanel) {
      // 5.5% of 255 is about 14, with 2 either way for rounding.
      EXPECT_NEAR(c.alpha(), 14, 2) << "white at 5.5%";
    } else {
      EXPECT_GT(c.alpha(), 14);
    }
  }
}

}  // namespace
}  // namespace tivane::ui

namespace tivane::ui {
namespace {

// The bar moves forward with an ease-out, starts where it first appears,
// and jumps while reduce motion is on.
TEST(UpdateProgressBarTest, FillEasesToEachNewFractionUnlessMotionIsReduced) {
  // Set before the banner is built, so the first fraction is shown with motion allowed. The test
  // leaves the override at true when it ends.
  Appearance::overrideReduceMotion(false);
  FakeUpdateModel m;
  m.download.value = Download::Downloading{0.2, 200, 1000};
  UpdateBanner b(m, false);
  b.resize(400, b.heightForWidth(400));
  b.show();
  EXPECT_DOUBLE_EQ(b.shownFraction(), 0.2) << "no animation from nothing";
  m.download.value = Download::Downloading{0.6, 600, 1000};
  m.publish();
  // Read straight after publish(), so the bar may have moved a little from 0.2 but not yet half of
  // the way to 0.6.
  EXPECT_LT(b.shownFraction(), 0.4) << "on its way, not there yet";
  EXPECT_GE(b.shownFraction(), 0.2);
  // Waits for the whole fill time plus 100 ms of slack, after which the bar must sit exactly on
  // the target.
  QTest::qWait(static_cast<int>(UpdateProgressBar::kFillSeconds * 1000) + 100);
  EXPECT_DOUBLE_EQ(b.shownFraction(), 0.6);
  Appearance::overrideReduceMotion(true);
  m.download.value = Download::Downloading{0.9, 900, 1000};
  m.publish();
  EXPECT_DOUBLE_EQ(b.shownFraction(), 0.9);
}

}  // namespace
}  // namespace tivane::ui
