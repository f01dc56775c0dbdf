/*
 * Runs CurlUpdateDownloader against real and scripted servers and checks the file left on disk,
 * the reported progress, the log lines and the error code. One nginx serves the whole suite, while
 * each test gets its own folder, log sink and downloader. Tests call run(), which turns a thrown
 * error into a value, and then compare part_ with image_ or sha_. Odd answers come from a Python
 * server started on demand, and the later tests cut transfers short by a stopped server, a killed
 * process, a cancel or a full disk.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error.h"
#include "TivaneKit/update_download.h"
#include "TivaneKit/update_files.h"
#include "testutil/nginx.h"
#include "testutil/openssl_signer.h"
#include "testutil/python.h"

namespace tivane::kit {
namespace {

using testing::Nginx;
using Kind = UpdateDownloadError::Kind;

// 4194427 bytes: the extra 123 keep the file from ending on a round block boundary.
constexpr int64_t kSize = 4 * 1048576 + 123;

// /slow.bin sends the same image at about 1 MiB/s, so a transfer takes some four seconds. That
// leaves time to interrupt it at the sizes the tests wait for.
constexpr const char* kLocations = R"(
    location = /redirect { return 302 /image.bin; }
    location = /slow.bin { limit_rate 1m; try_files /image.bin =404; }
)";

// Scripted answers a real server would not give (plain HTTP on loopback).
// Every request's head is appended to requests.log.
constexpr const char* kScriptedServer = R"PY(
import os, socket, sys, threading, time
folder = sys.argv[1]
data = open(os.path.join(folder, 'image.bin'), 'rb').read()
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', 0)); srv.listen(64)
with open(os.path.join(folder, 'port.tmp'), 'w') as f: f.write(str(srv.getsockname()[1]))
os.rename(os.path.join(folder, 'port.tmp'), os.path.join(folder, 'port'))
def serve(c):
    try:
        head = b''
        while b'\r\n\r\n' not in head:
            chunk = c.recv(4096)
            if not chunk: return
            head += chunk
        with open(os.path.join(folder, 'requests.log'), 'ab') as log: log.write(head)
        path = head.split(b' ')[1].decode()
        start = 0
        for line in head.split(b'\r\n'):
            if line.lower().startswith(b'range: bytes='): start = int(line.split(b'=')[1].split(b'-')[0])
        if path == '/wrong-range':
            body = data[start:]
            c.sendall(b'HTTP/1.1 206 Partial Content\r\nContent-Length: %d\r\nContent-Range: bytes %d-%d/%d\r\n\r\n'
                      % (len(body), start, len(data) - 1, len(data) + 1) + body)
        elif path == '/long':
            c.sendall(b'HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n' + data + b'extra')
        elif path == '/silent':
            time.sleep(30)
        elif path == '/stall':
            c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % len(data) + data[:10])
            time.sleep(30)
        elif path == '/drip':
            body = data[start:]
            c.sendall(b'HTTP/1.1 206 Partial Content\r\nContent-Length: %d\r\nContent-Range: bytes %d-%d/%d\r\n\r\n'
                      % (len(body), start, len(data) - 1, len(data)) if start else
                      b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % len(data))
            for i in range(len(body)):
                c.sendall(body[i:i + 1]); time.sleep(0.25)
    except OSError:
        pass
    finally:
        c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// Waits at most ten seconds for `done`.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A missing file counts as 0 bytes, so a poll may begin before the download has created it.
uintmax_t sizeOf(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// Runs a command with its output discarded and stops it when the object goes out of scope, so a
// test that returns early leaves no server behind.
class Child {
 public:
  Child(std::vector<std::string> argv) {
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::vector<char*> args;
      // The pointers refer to the strings in argv, and execvp needs the closing null to find the
      // end of the list.
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached when execvp fails. _exit skips the exit handlers and buffered output inherited
      // from the test process, which would otherwise run or be written twice.
      _exit(127);
    }
  }
  ~Child() { testing::stopChild(pid_, SIGTERM); }

 private:
  pid_t pid_;
};

// The fixed seed gives the same bytes on each run. They are also returned, so tests can compare a
// download with memory instead of reading the source file again. The temporary stream closes at
// the end of its statement, so the file is complete on return.
std::string writeImage(const std::filesystem::path& path, int64_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string data(static_cast<size_t>(size), '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary) << data;
  return data;
}

class UpdateDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new Nginx(kLocations);
    // Without nginx, image_ and sha_ stay empty; SetUp then skips each test before they are used.
    if (!nginx_->running()) return;
    // nginx's workers run as nobody: the folder must be theirs to read.
    std::filesystem::permissions(nginx_->dir(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    image_ = writeImage(std::filesystem::path(nginx_->dir()) / "image.bin", kSize, 1);
    writeImage(std::filesystem::path(nginx_->dir()) / "short.bin", 1000, 2);
    // sha256sum prints 64 hex digits and then the file name; the cut keeps the digits. The hash
    // comes from an outside tool, so the downloader isn't checked against its own hashing.
    sha_ = testing::runCommand("sha256sum " + nginx_->dir() + "/image.bin").substr(0, 64);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    if (!nginx_->running()) GTEST_SKIP() << "nginx is not installed";
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tivane-kit-download-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    part_ = dir_ / "Tivane-VPN-2.0.dmg.0123456789abcdef.part";
    sink_ = std::make_shared<MemoryDiagnosticsSink>(true);
    Diagnostics::setSink(sink_);
    d_.options.caFile = nginx_->caFile();
    // Records the waits instead of sleeping, so failed rounds follow each other at once and a test
    // can check the requested seconds.
    d_.pause = [this](double s, std::stop_token) { pauses_.push_back(s); };
  }
  void TearDown() override {
    Diagnostics::setSink(nullptr);
    // TearDown also runs after a skip, when dir_ is still empty; the error_code form keeps the
    // removal from throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Downloads into part_ and returns the exception, or null on success. progress_ is appended to
  // and not cleared, so a test that runs twice must clear it before it looks at the second run's
  // counts.
  std::exception_ptr run(const std::vector<std::string>& mirrors, int64_t size = kSize, std::string sha = sha_,
                         std::stop_token cancel = {}) {
    try {
      d_.download(mirrors, part_, size, sha, [this](int64_t b) { progress_.push_back(b); }, cancel);
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  }

  // The sink lives for the whole test, so a count covers all the runs made so far in it.
  std::vector<std::string> logged(const std::string& fragment) const {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines()) {
      if (l.find(fragment) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Leaves the first n bytes of the image, as an interrupted download would.
  void writePart(int64_t n) { std::ofstream(part_, std::ios::binary) << image_.substr(0, static_cast<size_t>(n)); }
  bool holdsImage() const { return testing::readFile(part_.string()) == image_; }

  // The scripted server, started on first use.
  std::string scripted(const std::string& path) {
    if (!scripted_) {
      // The server reads image.bin once at its start, so the copy must be there before the process
      // is launched.
      std::filesystem::copy_file(std::filesystem::path(nginx_->dir()) / "image.bin", dir_ / "image.bin");
      scripted_ = std::make_unique<Child>(std::vector<std::string>{"python3", "-c", kScriptedServer, dir_.string()});
      // The server writes its port to port.tmp and renames it, so once "port" exists it holds the
      // full number.
      waitFor([&] { return std::filesystem::exists(dir_ / "port"); });
    }
    return "http://127.0.0.1:" + testing::readFile((dir_ / "port").string()) + path;
  }
  std::string requests() const { return testing::readFile((dir_ / "requests.log").string()); }

  static std::string code(std::exception_ptr e) { return e ? downloadCode(e) : "none"; }

  static Nginx* nginx_;
  static std::string image_, sha_;
  std::filesystem::path dir_, part_;
  std::shared_ptr<MemoryDiagnosticsSink> sink_;
  CurlUpdateDownloader d_;
  std::vector<double> pauses_;
  std::vector<int64_t> progress_;
  std::unique_ptr<Child> scripted_;
};

Nginx* UpdateDownloadTest::nginx_ = nullptr;
std::string UpdateDownloadTest::image_, UpdateDownloadTest::sha_;

TEST_F(UpdateDownloadTest, FullDownloadMatchesSha256sum) {
  ASSERT_EQ(code(run({nginx_->url("/image.bin")})), "none");
  EXPECT_EQ(testing::runCommand("sha256sum " + part_.string()).substr(0, 64), sha_);
  EXPECT_EQ(progress_.front(), 0);
  EXPECT_EQ(progress_.back(), kSize);
  EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
  EXPECT_EQ(logged("update download: complete from address 1 of 1").size(), 1u);

  // A complete file with the right hash: no request at all.
  progress_.clear();
  // Nothing is expected to answer on port 1, so success shows the file on disk was enough.
  // Progress then holds a single report, the full size.
  ASSERT_EQ(code(run({"https://127.0.0.1:1/nothing"})), "none");
  EXPECT_EQ(progress_, std::vector<int64_t>{kSize});
}

TEST_F(UpdateDownloadTest, NoAddressTouchesNothing) {
  writePart(10);
  // An empty list and a size of 0 are refused with the same error, before the ten bytes already on
  // disk are touched.
  for (auto e : {run({}), run({nginx_->url("/image.bin")}, 0)}) {
    ASSERT_TRUE(e);
    try {
      std::rethrow_exception(e);
    } catch (const UpdateDownloadError& err) {
      EXPECT_EQ(err, UpdateDownloadError(Kind::noAddress));
    }
  }
  EXPECT_EQ(std::filesystem::file_size(part_), 10u);
}

TEST_F(UpdateDownloadTest, PartialFilesOnDisk) {
  // Half a file: resumed with a Range, rehashed from disk first.
  writePart(kSize / 2);
  ASSERT_EQ(code(run({nginx_->url("/image.bin")})), "none");
  EXPECT_TRUE(holdsImage());
  EXPECT_EQ(logged("update download: resuming at " + std::to_string(kSize / 2) + " of " + std::to_string(kSize) +
                   " bytes").size(),
            1u);
  EXPECT_EQ(progress_.front(), kSize / 2);

  // A complete file with the wrong hash: deleted and fetched once from 0.
  std::string wrong = image_;
  // One flipped bit leaves the length as it was, so the hash alone can reveal the damage.
  wrong[5] ^= 1;
  std::ofstream(part_, std::ios::binary | std::ios::trunc) << wrong;
  ASSERT_EQ(code(run({nginx_->url("/image.bin")})), "none");
  EXPECT_TRUE(holdsImage());
  EXPECT_EQ(logged("update download: the resumed file did not match, starting again from 0").size(), 1u);

  // Longer than expected: deleted, fetched without a Range.
  std::ofstream(part_, std::ios::binary | std::ios::trunc) << image_ << "more";
  ASSERT_EQ(code(run({nginx_->url("/image.bin")})), "none");
  EXPECT_TRUE(holdsImage());

  // A file downloaded from 0 that does not match fails at once.
  std::filesystem::remove(part_);
  EXPECT_EQ(code(run({nginx_->url("/image.bin")}, kSize, std::string(64, '0'))), "mismatch");
  EXPECT_FALSE(std::filesystem::exists(part_));
}

TEST_F(UpdateDownloadTest, AnswersThatDoNotFit) {
  d_.roundPause = 0;
  // The partial size decides whether a Range is sent; 0 means no file on disk. /wrong-range sends
  // the right bytes but gives the total as 4194428 instead of 4194427, and that alone must refuse
  // it. A redirect is reported as status(302) rather than followed.
  struct Case {
    const char* name;
    std::string url;
    int64_t partial;
    int64_t size;
    const char* code;
  } cases[] = {
      {"200 of another length", nginx_->url("/short.bin"), 0, kSize, "wrongRange"},
      {"redirect", nginx_->url("/redirect"), 0, kSize, "status(302)"},
      {"missing", nginx_->url("/missing"), 0, kSize, "status(404)"},
      {"wrong Content-Range", scripted("/wrong-range"), 100, kSize, "wrongRange"},
      {"body longer than the file", scripted("/long"), 0, kSize, "tooLong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(part_);
    if (c.partial) writePart(c.partial);
    EXPECT_EQ(code(run({c.url}, c.size)), c.code);
  }
  // 416 to a Range: the partial file goes, the next attempt starts at 0.
  std::filesystem::remove(part_);
  // short.bin is 1000 bytes long, so a Range from 1000 lies past its end and nginx answers 416.
  // With the partial file gone, later attempts get a 200 of 1000 bytes where 2000 are expected;
  // hence the final wrongRange and a single 416 in the log.
  std::ofstream(part_, std::ios::binary) << std::string(1000, 'x');
  EXPECT_EQ(code(run({nginx_->url("/short.bin")}, 2000)), "wrongRange");
  EXPECT_EQ(logged("gave no new bytes (status(416))").size(), 1u);
  EXPECT_EQ(sizeOf(part_), 0u);  // the later attempts from 0 made it afresh
}

TEST_F(UpdateDownloadTest, ServerThatIgnoresRange) {
  std::filesystem::copy_file(std::filesystem::path(nginx_->dir()) / "image.bin", dir_ / "image.bin");
  const int port = testing::freePort();
  // Python's http.server ignores Range and answers 200 with the whole file. Appending that to the
  // third already on disk would spoil it.
  Child server({"python3", "-m", "http.server", "-b", "127.0.0.1", "-d", dir_.string(), std::to_string(port)});
  ASSERT_TRUE(testing::waitForPort(port));
  writePart(kSize / 3);
  ASSERT_EQ(code(run({"http://127.0.0.1:" + std::to_string(port) + "/image.bin"})), "none");
  EXPECT_TRUE(holdsImage());
  EXPECT_EQ(logged("update download: the whole file came instead of the rest, starting again from 0").size(), 1u);
  // The counts start again from 0 after the restart.
  EXPECT_EQ(progress_.front(), kSize / 3);
  // Progress can go backwards: the first report is 1398142, the next is below it.
  EXPECT_LT(progress_[1], kSize / 3);
}

TEST_F(UpdateDownloadTest, RequestHeadersAndTimeouts) {
  // Short limits, as the scripted server holds a silent connection for 30 seconds.
  d_.connectTimeout = 1;
  d_.stallTimeout = 1;
  d_.roundPause = 0;
  writePart(100);
  EXPECT_EQ(code(run({scripted("/silent")})), "url -1001");
  const std::string heads = requests();
  EXPECT_NE(heads.find("Accept-Encoding: identity\r\n"), std::string::npos) << heads;
  EXPECT_NE(heads.find("Range: bytes=100-\r\n"), std::string::npos) << heads;
  EXPECT_EQ(heads.find("Cookie"), std::string::npos);
  // One address tried in three rounds gives three failures.
  EXPECT_EQ(logged("gave no new bytes (url -1001)").size(), 3u);

  // Ten bytes and then silence: the stall ends the attempt, the bytes stay,
  // and the next attempt asks for the rest.
  std::filesystem::remove(part_);
  EXPECT_EQ(code(run({scripted("/stall")})), "url -1001");
  // The dash matters: the log still holds "bytes=100-" from the first half, which a search for
  // "bytes=10" would also find.
  EXPECT_NE(requests().find("Range: bytes=10-"), std::string::npos);
}

TEST_F(UpdateDownloadTest, SteadyDripIsBoundedPerAttempt) {
  // Nine bytes, one every 0.25 s: within the stall time-out, but each
  // attempt ends at its total bound and the next resumes.
  std::ofstream(dir_ / "tiny") << "";
  std::filesystem::remove_all(dir_ / "image.bin");
  d_.stallTimeout = 5;
  // Nine bytes at 0.25 s each need about 2.25 s, more than one attempt of 1 s allows. The 5 s
  // stall limit isn't reached, so the total bound must end the attempt, and the bytes it gained
  // must be kept for the next.
  d_.attemptTimeout = 1;
  const std::string url = scripted("/drip");
  writePart(kSize - 9);
  ASSERT_EQ(code(run({url})), "none");
  EXPECT_TRUE(holdsImage());
  size_t attempts = 0;
  const std::string heads = requests();
  for (size_t at = heads.find("GET /drip"); at != std::string::npos; at = heads.find("GET /drip", at + 1)) ++attempts;
  EXPECT_GE(attempts, 2u);
}

TEST_F(UpdateDownloadTest, RoundsOverMirrors) {
  const int dead1 = testing::freePort(), dead2 = testing::freePort();
  EXPECT_EQ(code(run({"https://127.0.0.1:" + std::to_string(dead1) + "/a", "https://127.0.0.1:" + std::to_string(dead2) + "/a"})),
            "url -1004");
  // Two addresses in three rounds make six failures, three for each address. The two recorded
  // pauses of 2 s fall between the rounds, with none after the last.
  EXPECT_EQ(logged("gave no new bytes").size(), 6u);
  EXPECT_EQ(logged("update download: address 2 of 2 gave no new bytes (url -1004)").size(), 3u);
  EXPECT_EQ(pauses_, (std::vector<double>{2, 2}));

  // A dead first mirror and a good second one.
  pauses_.clear();
  ASSERT_EQ(code(run({"https://127.0.0.1:" + std::to_string(dead1) + "/a", nginx_->url("/image.bin")})), "none");
  EXPECT_EQ(logged("update download: complete from address 2 of 2").size(), 1u);
}

TEST_F(UpdateDownloadTest, NginxKilledAndRestartedMidTransfer) {
  d_.roundPause = 0.5;
  // The wait must be real here: nginx is down for at least 700 ms, and with the recording pause
  // the rounds could run out before it is back.
  d_.pause = [](double s, std::stop_token) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  std::atomic<bool> killed{false};
  std::thread chaos([&] {
    if (!waitFor([&] { return sizeOf(part_) >= 1000000; })) return;
    nginx_->stop();
    killed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    nginx_->start();
  });
  auto e = run({nginx_->url("/slow.bin")});
  // Joined before the assertions, since a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the whole program.
  chaos.join();
  ASSERT_EQ(code(e), "none");
  EXPECT_TRUE(killed);
  EXPECT_EQ(testing::runCommand("sha256sum " + part_.string()).substr(0, 64), sha_);
}

TEST_F(UpdateDownloadTest, CrashMidFileRehashesOnRestart) {
  // A child process downloads and is killed mid-file.
  pid_t child = fork();
  if (child == 0) {
    // A separate process can be killed with SIGKILL, which runs no destructors, so the file stays
    // just as the last write left it. Log lines made here stay in the child's copy of the sink and
    // don't add to the parent's counts.
    CurlUpdateDownloader d;
    d.options.caFile = nginx_->caFile();
    try {
      d.download({nginx_->url("/slow.bin")}, part_, kSize, sha_, [](int64_t) {});
    } catch (...) {
    }
    _exit(0);
  }
  const bool grew = waitFor([&] { return sizeOf(part_) >= 500000; });
  kill(child, SIGKILL);
  // Once the child is reaped, nothing writes to the file, so the size read below is final. The
  // check of grew comes after this, so a failure leaves no child running.
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(grew);
  const auto left = std::filesystem::file_size(part_);
  // Shows the kill came mid-file; a complete file would make the resume below meaningless.
  ASSERT_LT(left, static_cast<uintmax_t>(kSize));
  ASSERT_EQ(code(run({nginx_->url("/image.bin")})), "none");
  EXPECT_EQ(logged("update download: resuming at " + std::to_string(left)).size(), 1u);
  EXPECT_TRUE(holdsImage());
}

TEST_F(UpdateDownloadTest, CancelKeepsThePartialFile) {
  std::stop_source stop;
  std::thread canceller([&] {
    waitFor([&] { return sizeOf(part_) >= 300000; });
    // Requested even if the wait times out, so run() is told to stop in either case.
    stop.request_stop();
  });
  auto e = run({nginx_->url("/slow.bin")}, kSize, sha_, stop.get_token());
  canceller.join();
  EXPECT_EQ(code(e), "cancelled");
  const auto left = std::filesystem::file_size(part_);
  EXPECT_GT(left, 0u);
  // The kept bytes must be an exact prefix of the image, or a later resume would build on damage.
  EXPECT_EQ(testing::readFile(part_.string()), image_.substr(0, left));
}

TEST_F(UpdateDownloadTest, FullDiskMidWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const auto mnt = dir_ / "small";
  std::filesystem::create_directories(mnt);
  // 1 MiB of space for an image of over 4 MiB, so a write has to fail partway.
  ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0);
  part_ = mnt / "image.part";
  d_.roundPause = 0;
  const std::string c = code(run({nginx_->url("/image.bin")}));
  const auto left = std::filesystem::file_size(part_);
  const bool prefix = testing::readFile(part_.string()) == image_.substr(0, left);
  // Detached after the file has been read, as its content goes with the mount, and before the
  // checks, so a failing one can't leave the mount in the way of TearDown. MNT_DETACH works even
  // if a file there is still open.
  umount2(mnt.c_str(), MNT_DETACH);
  EXPECT_EQ(c, "generic 28");  // ENOSPC
  EXPECT_GT(left, 0u);
  EXPECT_TRUE(prefix);  // what stays is exactly what was hashed
}

}  // namespace
}  // namespace tivane::kit
