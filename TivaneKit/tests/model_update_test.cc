// The model's update installation against nginx (Range, a rate limit) with a
// version record signed by the openssl command line: a download killed with
// its process and resumed by the next, and the ways an installation ends.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/model/app_model.h"
#include "testutil/nginx.h"
#include "testutil/openssl_signer.h"
#include "testutil/scripted_tunnel.h"
#include "testutil/test_dir.h"
#include "testutil/update_record.h"

namespace tivane::kit {
namespace {

namespace fs = std::filesystem;
using async::VirtualLoop;
using testing::Nginx;

// nginx reads 400k as 409,600 bytes a second, so the whole image takes nearly five seconds, long
// enough to interrupt a download halfway.
constexpr int64_t kSize = 2'000'000;
constexpr const char* kVersion = "2.5.0";
constexpr const char* kFile = "Tivane-VPN-macOS-arm64.dmg";
// Must end in kFile: the image is written under that name, and downloads() finds its log lines by
// this path.
constexpr const char* kDownload = "/v1/downloads/Tivane-VPN-macOS-arm64.dmg";

// The service's two routes the installation uses, served by nginx: the
// signed version record and the image, 400 KB/s per connection.
constexpr const char* kLocations = R"(
    location = /v1/app-versions { default_type application/json; }
    location /v1/downloads/ { limit_rate 400k; }
)";

// A file that cannot be opened reads as an empty string, so a log that does not exist yet counts
// as having no lines.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so a
// reader that comes after the call finds all the bytes.
void writeAll(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// A last line without a newline still counts, and a final newline adds no empty line: "a\nb" and
// "a\nb\n" both give two.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The server, the signing key, the image and its digest are made once and shared by the suite, so
// a test that changes the served image must put it back. The folder, the log sink and the model
// belong to one test.
class ModelUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new Nginx(kLocations);
    // Leaves the other shared pointers null. SetUp then skips each test, and deleting a null
    // pointer does nothing.
    if (!nginx_->running()) return;
    const fs::path root = nginx_->dir();
    // When nginx is started as root its workers run as another user, who must be able to enter and
    // read the folder.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root / "v1" / "downloads");
    // The fixed seed gives the same image in every run, so a failure at some offset can be
    // repeated.
    std::mt19937 rng(7);
    image_ = new std::string(static_cast<size_t>(kSize), '\0');
    for (auto& c : *image_) c = static_cast<char>(rng());
    writeAll(root / "v1" / "downloads" / kFile, *image_);
    // sha256sum prints the digest as 64 hex digits and then the file's name; only the digits are
    // kept.
    sha_ = new std::string(testing::runCommand("sha256sum " + (root / "v1/downloads" / kFile).string()).substr(0, 64));
    // The record, signed the way the release tooling does, with openssl.
    signer_ = new testing::OpensslSigner();
    signer_->makeKey("u1");
    // Comes last because the record carries the digest and the size of the image written above.
    testing::writeSignedVersionRecord(*signer_, "u1", root, kVersion, *sha_, kSize);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete signer_;
    delete image_;
    delete sha_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    if (!nginx_->running()) GTEST_SKIP() << "nginx is not installed";
    dir_ = testing::freshTestDir("model-update-");
    sink_ = std::make_shared<MemoryDiagnosticsSink>();
    Diagnostics::setSink(sink_);
  }
  void TearDown() override {
    // The model goes before the settings it was built on and before the sink is taken out, so what
    // it logs on its way out is still received.
    model_.reset();
    defaults_.reset();
    Diagnostics::setSink(nullptr);
    // The path is still empty when SetUp skipped the test, since TearDown runs even then.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Stands for a start of the app: the model is new, while the settings and the Updates folder
  // stay on disk from the call before. The reference is good until the next make() or until model_
  // is reset.
  AppModel& make() {
    model_.reset();
    // The last store writes what it still owes as it goes: before the next
    // one reads the file.
    defaults_.reset();
    defaults_ = std::make_unique<SettingsStore>(dir_ / "settings.json");
    session_ = std::make_unique<HttpSession>(HttpSessionOptions{12, 12, nginx_->caFile()});
    APIClient::Options o;
    o.healthy = [](HttpSession&, const std::string&) { return true; };
    // The id must be the one the record was signed under, or the model has no key to check the
    // signature with.
    o.updateKeys = {{"u1", signer_->publicKeyBase64("u1")}};
    model_ = std::make_unique<AppModel>(AppModel::Collaborators{loop_, ServiceConfiguration{nginx_->url("/v1"), true},
                                                                store_, tunnel_, "macos", "Test Mac", std::nullopt,
                                                                *session_, *defaults_, std::move(o)});
    model_->updateChecks = false;
    // Older than kVersion, so the record offers an update.
    model_->installedVersion = "2.0";
    model_->updateFiles = UpdateFiles{dir_ / "Updates"};
    auto d = std::make_shared<CurlUpdateDownloader>();
    d->options.caFile = nginx_->caFile();
    d->roundPause = 0.1;
    model_->updateDownloader = d;
    // Takes down the download state at every change the model reports, in order, for progress() to
    // pick from later.
    model_->changed = [this] { states_.push_back(model_->updatesPart().updateDownload()); };
    return *model_;
  }

  // Gives the path of the finished image, or nullopt when the installation failed. EXPECT is used
  // because ASSERT can only stand in a function that returns void.
  std::optional<fs::path> install(AppModel& m) {
    auto h = async::spawn(loop_, m.updatesPart().installUpdate());
    EXPECT_TRUE(loop_.runUntil([&] { return h.done(); }));
    return h.get();
  }
  // Keeps the order of states_ and leaves out whatever is not a Downloading state, such as Ready
  // or Failed.
  std::vector<UpdateDownloadState::Downloading> progress() const {
    std::vector<UpdateDownloadState::Downloading> out;
    for (const auto& s : states_) {
      if (auto* d = std::get_if<UpdateDownloadState::Downloading>(&s.value)) out.push_back(*d);
    }
    return out;
  }
  fs::path partial() const { return UpdateFiles{dir_ / "Updates"}.partial(kVersion, *sha_); }
  // Spelled out here, not asked of UpdateFiles, so a change to the image's name makes these tests
  // fail.
  fs::path image() const { return dir_ / "Updates" / ("Tivane-VPN-" + std::string(kVersion) + ".dmg"); }
  // The image requests nginx saw since `from` lines, as "status range".
  // nginx logs a request once its last byte is out, which may be just after
  // the client has it: waits (a while) for `want` lines.
  std::vector<std::string> downloads(size_t from = 0, size_t want = 1) const {
    std::vector<std::string> out;
    // At most 100 waits of 50 ms, five seconds in all. After that the lines found so far are
    // returned, and the caller's comparison shows what is missing.
    for (int tries = 0; tries < 100; ++tries) {
      out.clear();
      auto all = lines(readAll(nginx_->rangeLog()));
      for (size_t i = from; i < all.size(); ++i) {
        // Tests only the start of the line, then cuts the path and the space after it: what is
        // left reads like 206 "bytes=800000-".
        if (all[i].rfind(kDownload, 0) == 0)
          out.push_back(all[i].substr(std::string(kDownload).size() + 1));
      }
      if (out.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }
  // The log runs on through the whole suite, so a test notes its length first and passes that to
  // downloads() as `from`.
  size_t logLines() const { return lines(readAll(nginx_->rangeLog())).size(); }
  bool logged(const std::string& line) const {
    auto l = sink_->lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  static Nginx* nginx_;
  static testing::OpensslSigner* signer_;
  static std::string* image_;
  static std::string* sha_;
  VirtualLoop loop_{1000};
  MemoryStore store_;
  testing::ScriptedTunnel tunnel_;
  std::shared_ptr<MemoryDiagnosticsSink> sink_;
  fs::path dir_;
  std::unique_ptr<SettingsStore> defaults_;
  std::unique_ptr<HttpSession> session_;
  std::unique_ptr<AppModel> model_;
  std::vector<UpdateDownloadState> states_;
};

Nginx* ModelUpdateTest::nginx_ = nullptr;
testing::OpensslSigner* ModelUpdateTest::signer_ = nullptr;
std::string* ModelUpdateTest::image_ = nullptr;
std::string* ModelUpdateTest::sha_ = nullptr;

TEST_F(ModelUpdateTest, ADownloadKilledWithItsProcessResumesInTheNext) {
  const size_t logFrom = logLines();
  // The first run of the app, killed while it downloads.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AppModel& m = make();
    auto h = async::spawn(loop_, m.updatesPart().installUpdate());
    loop_.runUntil([&] { return h.done(); });
    // Reached only if the download ends before the kill; the normal exit then fails the
    // WIFSIGNALED check in the parent. _exit leaves out the exit handlers and stream buffers that
    // the child copied from the parent.
    _exit(3);
  }
  std::error_code ec;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // While there is no file, file_size sets ec and returns the largest unsigned value, -1 after the
  // cast, so the wait goes on. The mark is 2,000,000 * 2 / 5 = 800,000 bytes, about two seconds of
  // download.
  while (static_cast<int64_t>(fs::file_size(partial(), ec)) < kSize * 2 / 5 || ec) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the download did not reach 40 %";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // SIGKILL cannot be caught, so the child has no chance to finish or tidy its file.
  kill(child, SIGKILL);
  int status = 0;
  // Once the child is reaped nothing writes to the partial file any more, and the size read next
  // is final.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the first run ended on its own";
  const int64_t left = static_cast<int64_t>(fs::file_size(partial()));
  ASSERT_LT(left, kSize);
  // A resumed download only adds the bytes from `left` on, so what is there must be an unbroken
  // beginning of the image.
  ASSERT_EQ(readAll(partial()), image_->substr(0, static_cast<size_t>(left)));

  AppModel& m = make();
  auto got = install(m);
  ASSERT_EQ(got, image());
  EXPECT_EQ(m.updatesPart().updateDownload(),
            UpdateDownloadState{UpdateDownloadState::Ready{image()}});
  EXPECT_EQ(UpdateFiles::sha256(image()), *sha_);
  EXPECT_FALSE(fs::exists(partial()));
  // Shown from what the first run left, never moving back.
  auto shown = progress();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().bytes, left);
  // The fraction is cut to whole percents while the byte count stays exact: 812,345 bytes give
  // 81,234,500 / 2,000,000 = 40, shown as 0.4.
  EXPECT_DOUBLE_EQ(shown.front().fraction, static_cast<double>(left * 100 / kSize) / 100);
  EXPECT_GE(shown.front().fraction, 0.4);
  for (size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i].fraction, shown[i - 1].fraction);
  // There are 61 whole percents from 40 to 100, so the limit holds the changes to about one for
  // each percent, not one for each block received.
  EXPECT_LE(shown.size(), 62u);
  // nginx saw the second run ask for the rest only.
  auto seen = downloads(logFrom, 2);
  ASSERT_FALSE(seen.empty());
  // The killed run's own request may be logged too, so it is the last line that has to be the
  // resumed one.
  EXPECT_EQ(seen.back(), "206 \"bytes=" + std::to_string(left) + "-\"");
  EXPECT_TRUE(logged("update download: resuming at " + std::to_string(left) + " of " + std::to_string(kSize) +
                     " bytes"));
}

TEST_F(ModelUpdateTest, InstallationsEndReadyFromWhatIsOnDiskOrFailWithNothingMoved) {
  // The first 800,000 bytes with one bit changed in the middle. The length is fit for resuming, so
  // only the digest of the finished file gives it away.
  const std::string flipped = [] {
    std::string s = image_->substr(0, kSize * 2 / 5);
    s[s.size() / 2] ^= 0x01;
    return s;
  }();
  // `before` fills the emptied Updates folder, and firstFraction is the first progress shown. An
  // empty logLine is not checked, but an empty `requests` means the image must not be asked for at
  // all.
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> before;
    bool servedImageFlipped;
    double firstFraction;
    bool ready;
    std::vector<std::string> requests;  // of the image, "status range"
    std::string logLine;
  } cases[] = {
      {"the complete image is there: nothing fetched, the rest deleted",
       [](const fs::path& f) {
         fs::create_directories(f);
         writeAll(f / "Tivane-VPN-2.5.0.dmg", *image_);
         writeAll(f / "Tivane-VPN-2.4.0.dmg", "old");
       },
       false, 0, true, {}, ""},
      {"a flipped byte in the partial file: the resumed file fails its digest, fetched again from 0",
       [&](const fs::path& f) {
         fs::create_directories(f);
         // 800,000 of 2,000,000 bytes show as 0.4 at first. The second request carries no range,
         // which nginx logs as "-" with status 200.
         writeAll(UpdateFiles{f}.partial(kVersion, *sha_), flipped);
       },
       false, 0.4, true, {"206 \"bytes=800000-\"", "200 \"-\""},
       "update download: the resumed file did not match, starting again from 0"},
      {"a partial file longer than the image starts at 0",
       [](const fs::path& f) {
         fs::create_directories(f);
         // With 2,000,005 bytes it cannot be a beginning of the image, so nothing of it is used
         // and no range is asked for.
         writeAll(UpdateFiles{f}.partial(kVersion, *sha_), *image_ + "extra");
       },
       false, 0, true, {"200 \"-\""}, ""},
      {"the served image differs from the record: failed, no image",
       [](const fs::path& f) {
         fs::create_directories(f);
         // A file that is not part of any update: the folder is expected to be empty at the end,
         // even though this installation fails.
         writeAll(f / "stray", "x");
       },
       true, 0, false, {"200 \"-\""}, "update download failed: mismatch"},
  };
  const fs::path served = fs::path(nginx_->dir()) / "v1" / "downloads" / kFile;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "Updates");
    states_.clear();
    // A new sink for each case, so a line logged by an earlier one cannot satisfy logged().
    sink_ = std::make_shared<MemoryDiagnosticsSink>();
    Diagnostics::setSink(sink_);
    c.before(dir_ / "Updates");
    if (c.servedImageFlipped) {
      std::string bad = *image_;
      // One changed bit keeps the size as recorded, which leaves the digest as the only
      // difference.
      bad[12345] ^= 0x40;
      writeAll(served, bad);
    }
    const size_t from = logLines();
    AppModel& m = make();
    // Hidden beforehand, so the check further down shows that starting an installation brings the
    // download back into view.
    m.updatesPart().hideUpdateDownload();
    auto got = install(m);
    // Put back before the first ASSERT that could leave the test, or the later tests would be
    // served the changed image.
    writeAll(served, *image_);
    auto shown = progress();
    ASSERT_FALSE(shown.empty());
    EXPECT_DOUBLE_EQ(shown.front().fraction, c.firstFraction);
    EXPECT_EQ(downloads(from, c.requests.size()), c.requests);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(logged(c.logLine)) << c.logLine;
    }
    EXPECT_FALSE(m.updatesPart().updateDownloadHidden());
    EXPECT_FALSE(m.updatesPart().updateInFlight());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_ / "Updates")) left.push_back(e.path().filename().string());
    if (c.ready) {
      EXPECT_EQ(got, image());
      EXPECT_EQ(m.updatesPart().updateDownload(),
                UpdateDownloadState{UpdateDownloadState::Ready{image()}});
      EXPECT_EQ(UpdateFiles::sha256(image()), *sha_);
      // Compares the whole listing, so the older image and the partial file must be gone as well.
      EXPECT_EQ(left, std::vector<std::string>{"Tivane-VPN-2.5.0.dmg"});
    } else {
      EXPECT_EQ(got, std::nullopt);
      EXPECT_EQ(m.updatesPart().updateDownload(),
                UpdateDownloadState{UpdateDownloadState::Failed{}});
      // Nothing became the image, and the failure deleted nothing.
      EXPECT_FALSE(fs::exists(image()));
      EXPECT_EQ(left, std::vector<std::string>{});
    }
  }
}

TEST_F(ModelUpdateTest, OneInstallationAtATimeAndCaughtUpEmptiesTheFolder) {
  AppModel& m = make();
  auto first = async::spawn(loop_, m.updatesPart().installUpdate());
  // Waits until the first installation has really begun, so that the second one runs into it.
  ASSERT_TRUE(loop_.runUntil([&] { return m.updatesPart().updateInFlight(); }));
  m.updatesPart().hideUpdateDownload();
  auto second = async::spawn(loop_, m.updatesPart().installUpdate());
  ASSERT_TRUE(loop_.runUntil([&] { return second.done(); }));
  // The second call ends without a path and leaves the first to finish, yet it still undoes the
  // hiding.
  EXPECT_EQ(second.get(), std::nullopt);
  EXPECT_FALSE(m.updatesPart().updateDownloadHidden());
  ASSERT_TRUE(loop_.runUntil([&] { return first.done(); }));
  EXPECT_EQ(first.get(), image());
  // This version is now the installed one: the next check tidies up.
  m.installedVersion = kVersion;
  auto check = async::spawn(loop_, m.updatesPart().checkForUpdate());
  ASSERT_TRUE(loop_.runUntil([&] { return check.done(); }));
  EXPECT_EQ(m.updatesPart().updateDownload(), UpdateDownloadState{});
  // The image may be deleted a little after the check is done. Turning the loop and sleeping in
  // real time by turns lets both the loop's tasks and other threads get on.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (fs::exists(image()) && std::chrono::steady_clock::now() < deadline) {
    loop_.runFor(0.01);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(image()));
}

// The model goes while its download runs: the downloader is told to stop,
// the model's file thread is joined, and the partial file keeps its bytes.
TEST_F(ModelUpdateTest, TheModelGoingStopsItsDownload) {
  AppModel& m = make();
  auto h = async::spawn(loop_, m.updatesPart().installUpdate());
  std::error_code ec;
  // 100,000 bytes are there after about a quarter of a second, so the transfer is under way and
  // far from its end.
  ASSERT_TRUE(loop_.runUntil([&] { return fs::file_size(partial(), ec) > 100'000 && !ec; }));
  auto t0 = std::chrono::steady_clock::now();
  model_.reset();
  // Runs what is left on the loop: the task has to end although its model is already gone.
  loop_.run();
  EXPECT_TRUE(h.done());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  int64_t kept = static_cast<int64_t>(fs::file_size(partial()));
  EXPECT_GT(kept, 0);
  // Less than the whole image shows that the download was cut off and not waited for.
  EXPECT_LT(kept, kSize);
  EXPECT_FALSE(fs::exists(image()));
}

}  // namespace
}  // namespace tivane::kit
