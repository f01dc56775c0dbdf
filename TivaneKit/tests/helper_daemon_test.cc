// The controller against the project's own helper daemon, run in a private
// state folder inside a network namespace of its own, so that nothing it
// might do reaches this machine's network. Only requests that the helper
// answers without setting up a tunnel are sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "TivaneKit/helper_tunnel_controller.h"
#include "TivaneKit/tunnel_parameters.h"
#include "platform/async/offload.h"
#include "testutil/fake_helper.h"
#include "testutil/openssl_signer.h"

namespace tivane::kit {
namespace {

namespace async = tivane::platform::async;
namespace fs = std::filesystem;

std::string helperDaemon() {
  fs::path self = fs::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "helper" / "com.tivanevpn.helper").string();
}

class RealHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    if (!fs::exists(helperDaemon())) GTEST_SKIP() << "no helper daemon built at " << helperDaemon();
    ns_ = "apptun-helper-" + std::to_string(::getpid());
    std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
    ASSERT_EQ(std::system(("ip netns add " + ns_).c_str()), 0);
    path_ = dir_.path() + "/helper.socket";
    // The app it answers is this test program.
    daemon_ = std::make_unique<testing::Child>(std::vector<std::string>{
        "ip", "netns", "exec", ns_, helperDaemon(), "-socket", path_, "-state", dir_.path() + "/state", "-engine",
        dir_.path() + "/no-engine", "-app", fs::read_symlink("/proc/self/exe").string()});
    ASSERT_TRUE(testing::waitForUnixSocket(path_));
    HelperTunnelController::Options o;
    o.socketPath = path_;
    controller_ = HelperTunnelController::make(o, loop_, pool_);
  }
  void TearDown() override {
    controller_.reset();
    loop_.run();
    daemon_.reset();
    if (!ns_.empty()) std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
  }
  template <class T>
  std::optional<TivaneError> run(Task<T> task, T* out = nullptr) {
    return testing::runTask(loop_, std::move(task), out);
  }

  testing::TempDir dir_;
  std::string ns_, path_;
  async::VirtualLoop loop_;
  async::OffloadPool pool_{2};
  std::unique_ptr<testing::Child> daemon_;
  std::shared_ptr<HelperTunnelController> controller_;
};

TEST_F(RealHelper, AnswersTheAppWithoutASession) {
  TunnelAvailability a{};
  EXPECT_FALSE(run(controller_->availability(), &a));
  EXPECT_EQ(a, TunnelAvailability::ready);
  std::optional<std::vector<BlockedDay>> days;
  EXPECT_FALSE(run(controller_->blockedTotals(), &days));
  EXPECT_TRUE(days.has_value());

  auto now = [] { return Date{static_cast<double>(::time(nullptr))}; };
  EXPECT_EQ(run(controller_->renew(now() + 60)), TivaneError::local(LocalFailure::tunnelStopped));
  EXPECT_EQ(run(controller_->verifyConnection()), TivaneError::local(LocalFailure::tunnelStopped));

  // Refused before the helper touches anything: a text it cannot read, and
  // an expiry too far ahead.
  EXPECT_EQ(run(controller_->start("ADDRESS=1.2.3.4\nIFINDEX=3\n", now() + 60, LeaseTarget::location("x"),
                                   std::nullopt)),
            TivaneError::local(LocalFailure::unsafeSettings));
  auto s = testing::sampleSettings();
  s.shortId = "";
  s.dns = std::vector<std::string>{"192.0.2.1"};
  auto params = VlessParams::build(s, "203.0.113.5", RoutingMode::all, false);
  EXPECT_EQ(run(controller_->start(params, now() + 200, LeaseTarget::location("x"), std::nullopt)),
            TivaneError::local(LocalFailure::invalidLease));

  // Nothing of ours to release: stop and hold return and retry nothing.
  EXPECT_FALSE(run(controller_->stop()));
  EXPECT_FALSE(run(controller_->hold()));
  loop_.runFor(5);
}

TEST_F(RealHelper, RefusesAnotherProgram) {
  // socat is not the configured app: the helper says NOT_ALLOWED at once and
  // closes unread, so socat only reads (a write could meet the closed socket).
  auto out = testing::runCommand("socat -u UNIX-CONNECT:" + path_ + " -");
  EXPECT_NE(out.find("\"NOT_ALLOWED\""), std::string::npos) << out;
}

}  // namespace
}  // namespace tivane::kit
