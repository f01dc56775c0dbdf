/*
 * Exercises HttpSession against a live nginx and against a bare loopback socket that never
 * replies. One nginx serves the whole suite, while each test builds its own session. The server's
 * answers reveal what the session did: the Cookie header it sent, the number of the connection it
 * used, the length of the body. The last two tests hold a request open and check how perform ends
 * it, by time limit or by the caller's flag.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "TivaneKit/error.h"
#include "TivaneKit/http_session.h"
#include "testutil/nginx.h"

namespace tivane::kit {
namespace {

using testing::Nginx;

// The variable $connection is nginx's serial number for a connection, so equal bodies mean a
// reused connection. The /big body is exactly 40 bytes, which the cap test relies on. With
// limit_rate 1 the /slow file trickles out at about a byte a second.
constexpr const char* kLocations = R"(
    location = /redirect { return 302 /target; }
    location = /target { return 200 "target\n"; }
    location = /set-cookie { add_header Set-Cookie "sid=secret; Path=/"; return 200 "set\n"; }
    location = /echo-cookie { return 200 "cookie=[$http_cookie]\n"; }
    location = /connection { return 200 "$connection"; }
    location = /big { return 200 "0123456789012345678901234567890123456789"; }
    location = /slow { limit_rate 1; alias /etc/services; }
)";

class HttpSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = new Nginx(kLocations); }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    // Skipping here keeps the test body from running, so the tests can use nginx_->url() without
    // checking again.
    if (!nginx_->running()) GTEST_SKIP() << "nginx is not installed";
  }
  HttpSession session() { return HttpSession(HttpSessionOptions{12, 12, nginx_->caFile()}); }
  HttpResponse get(HttpSession& s, const std::string& path) {
    HttpRequest r;
    r.url = nginx_->url(path);
    return s.perform(r);
  }
  static Nginx* nginx_;
};

Nginx* HttpSessionTest::nginx_ = nullptr;

TEST_F(HttpSessionTest, RedirectIsNotFollowed) {
  HttpSession s = session();
  HttpResponse r = get(s, "/redirect");
  EXPECT_EQ(r.status, 302);
  // By default nginx expands a relative redirect into an absolute URL, so the test looks for the
  // path inside the header instead of comparing the whole value.
  EXPECT_EQ(r.headers["location"].find("/target") != std::string::npos, true);
  EXPECT_EQ(r.body.find("target\n"), std::string::npos);
}

TEST_F(HttpSessionTest, CookiesAreNeverSentBack) {
  HttpSession s = session();
  HttpResponse set = get(s, "/set-cookie");
  EXPECT_EQ(set.headers["set-cookie"], "sid=secret; Path=/");
  // The cookie's Path=/ covers this location too, so a session that stored cookies would send
  // sid=secret here and the brackets would not be empty.
  EXPECT_EQ(get(s, "/echo-cookie").body, "cookie=[]\n");
}

TEST_F(HttpSessionTest, ProxyVariablesAreIgnored) {
  // A proxy that refuses everything: any use of it would fail the request.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
    setenv(v, "http://127.0.0.1:9", 1);
  // Built after the variables are set, so they are visible both when the session is constructed
  // and when the request runs.
  HttpSession s = session();
  HttpResponse r = get(s, "/target");
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "target\n");
}

TEST_F(HttpSessionTest, ConnectionsAreReusedUntilAFlush) {
  HttpSession s = session();
  std::string first = get(s, "/connection").body;
  EXPECT_EQ(get(s, "/connection").body, first);
  EXPECT_EQ(get(s, "/connection").body, first) << "one kept-alive connection";
  s.flush();
  std::string second = get(s, "/connection").body;
  EXPECT_NE(second, first) << "exactly one new connection after the flush";
  // Reuse must resume after the flush: a session that opened a connection for every request would
  // pass the check above but fail this one.
  EXPECT_EQ(get(s, "/connection").body, second);
}

TEST_F(HttpSessionTest, BodyOverTheCapFails) {
  HttpSession s = session();
  HttpRequest r;
  r.url = nginx_->url("/big");
  // The cap is inclusive: 40 bytes pass under a cap of 40, and the same body throws under 39.
  r.maxBodyBytes = 40;
  EXPECT_EQ(s.perform(r).body.size(), 40u);
  r.maxBodyBytes = 39;
  EXPECT_THROW(s.perform(r), BodyTooLarge);
}

// A listener that accepts and never answers, and an answer of one byte a
// second: both end with a time-out after the session's 12 s.
TEST_F(HttpSessionTest, SilentAndDrippingServersTimeOut) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back for the URL. Nothing calls accept: the kernel completes the TCP connection from the
  // listen backlog, and the client then waits for a TLS reply that never comes.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  HttpSession s = session();
  // The two URLs fail differently. The first server sends nothing at all, while /slow keeps
  // delivering bytes, so a limit on silence alone would keep being reset.
  for (std::string url : {"https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", nginx_->url("/slow")}) {
    HttpRequest r;
    r.url = url;
    const auto start = std::chrono::steady_clock::now();
    try {
      s.perform(r);
      ADD_FAILURE() << url << " answered";
    } catch (const TransportError& e) {
      EXPECT_EQ(TivaneError::from(e), TivaneError::timeout()) << url << ": " << e.what();
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower bound sits half a second under the 12 s limit to allow for timer slack, and still
    // catches a request that failed early for another reason.
    EXPECT_GE(took, 11.5) << url;
    EXPECT_LT(took, 30) << url;
  }
  close(fd);
}

// A caller that gives up ends its request on a silent server or a
// dripping answer with "cancelled", long before either time-out, and a
// request already given up never goes out.
TEST_F(HttpSessionTest, ACancelledRequestEndsAtOnce) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // With limits of 600 s, only the flag can end these requests quickly.
  HttpSession s(HttpSessionOptions{600, 600, nginx_->caFile()});
  for (std::string url :
       {"https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", nginx_->url("/slow")}) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    HttpRequest r;
    r.url = url;
    r.cancel = cancel;
    // The 300 ms delay lets perform get under way first, so the flag is raised on a request in
    // flight. The lambda holds its own shared_ptr, which keeps the flag alive for the thread.
    std::thread giveUp([cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel->store(true);
    });
    try {
      s.perform(r);
      ADD_FAILURE() << url << " answered";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.code(), TransportError::Code::cancelled) << url << ": " << e.what();
      EXPECT_EQ(TivaneError::from(e), TivaneError::local(LocalFailure::cancelled)) << url;
    }
    // Joining is required before the thread object is destroyed, and it also guarantees that the
    // flag is set before the second perform.
    giveUp.join();
    try {
      s.perform(r);
      ADD_FAILURE() << url << " answered";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.code(), TransportError::Code::cancelled) << url;
    }
  }
  close(fd);
}

}  // namespace
}  // namespace tivane::kit
