// The TLS layer on a machine without the certificate package's folders: a
// mount namespace of the test's own with empty folders over them. This
// program's built-in set is the package's roots and a test root made when it
// was built, so that nginx can serve a chain the set trusts; the engine's
// plain-TLS dial to it still verifies, and no configuration fails.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "testutil/log_capture.h"
#include "testutil/nginx_loopback.h"
#include "transport/internet/dialer.h"
#include "transport/internet/tcp/tcp.h"
#include "transport/internet/tls/builtin_roots.h"
#include "transport/internet/tls/config.h"

namespace korrin::transport::internet::tls {
namespace {

using namespace std::chrono_literals;

const char* const kHidden[] = {"/usr/share/ca-certificates", "/etc/ssl/certs"};

// Puts the calling thread in a private mount namespace where the package's
// folders are empty; the rest of the process still sees them. "" or why not.
std::string HideThePackageOnThisThread() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private /: ") + strerror(errno);
  for (const char* dir : kHidden) {
    if (mount("tmpfs", dir, "tmpfs", 0, "size=64k") != 0)
      return std::string("tmpfs on ") + dir + ": " + strerror(errno);
  }
  return "";
}

// A leaf for localhost and 127.0.0.1 signed by the build's test root, with openssl.
bool IssueLeaf(const std::string& dir) {
  const std::string root = KORRIN_TEST_ROOT;
  const std::string cmd =
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost"
      " -keyout " +
      dir + "/leaf.key -out " + dir +
      "/leaf.csr 2>/dev/null && "
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > " +
      dir +
      "/ext && "
      "openssl x509 -req -in " +
      dir + "/leaf.csr -CA " + root + ".pem -CAkey " + root +
      ".key"
      " -CAcreateserial -CAserial " +
      dir + "/serial -days 2 -extfile " + dir + "/ext -out " + dir + "/leaf.pem 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

std::shared_ptr<MemoryStreamConfig> WithTLS(Config c) {
  auto d = ToMemoryStreamConfig(nullptr);
  EXPECT_TRUE(d.ok());
  auto s = std::make_shared<MemoryStreamConfig>(**d);
  s->SecurityType = Config::descriptor()->full_name();
  s->SecuritySettings = std::make_shared<Config>(std::move(c));
  return s;
}

// GET / over the dialled connection; the response, or the error.
std::string Fetch(std::uint16_t port, const Config& c) {
  tcp::Registered();
  auto [ctx, cancel] = common::context::WithTimeout(Context(), 10s);
  auto conn = internet::Dial(ctx, {net::LoopbackIPv4(), net::Port(port), net::TCP}, WithTLS(c));
  cancel();
  if (!conn.ok()) return "dial: " + conn.err()->Error();
  const std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  auto w = (*conn)->Write({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
  if (w.err) return "write: " + w.err->Error();
  std::string got;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = (*conn)->Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  (void)(*conn)->Close();
  return got;
}

TEST(BuiltinRootsRoot, HiddenPackageFoldersLeaveTheBuiltInSetVerifying) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace)";
  char tmpl[] = "/tmp/korrin-roots-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_TRUE(IssueLeaf(dir)) << "openssl could not issue the leaf";
  testutil::LoopbackNginx plain("    location / { return 200 \"plain\"; }");
  if (!plain.up()) GTEST_SKIP() << "nginx is missing or did not start";
  const int tls_port = testutil::LoopbackNginx::FreePort();
  testutil::LoopbackNginx nginx(
      "    listen 127.0.0.1:" + std::to_string(tls_port) + " ssl;\n    ssl_certificate " + dir +
      "/leaf.pem;\n    ssl_certificate_key " + dir +
      "/leaf.key;\n    location / { return 200 \"verified over $scheme\"; }");
  ASSERT_TRUE(nginx.up());

  // All of it on one thread in the namespace, the system pool's first load too.
  std::thread t([&] {
    const std::string hidden = HideThePackageOnThisThread();
    ASSERT_EQ(hidden, "");
    ASSERT_FALSE(std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt"));
    ASSERT_FALSE(std::filesystem::exists("/usr/share/ca-certificates/mozilla"));
    struct Case {
      const char* what;
      bool use_system_ca;
    } cases[] = {{"built-in roots", false}, {"system roots, of which there are none", true}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Config config;
      config.set_server_name("localhost");
      config.set_use_system_ca(c.use_system_ca);
      config.add_next_protocol("http/1.1");
      testutil::LogCapture errors_logged(common::log::Error);
      auto ready = GetTLSConfig(config);
      ASSERT_TRUE(ready.ok()) << ready.err()->Error();
      ASSERT_NE((*ready)->RootCAs, nullptr);
      EXPECT_TRUE(errors_logged.Lines().empty()) << errors_logged.Lines()[0];
      for (const char* fingerprint : {"unsafe", "chrome"}) {
        SCOPED_TRACE(fingerprint);
        config.set_fingerprint(fingerprint);
        const std::string got = Fetch(static_cast<std::uint16_t>(tls_port), config);
        EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
        EXPECT_NE(got.find("verified over https"), std::string::npos) << got;
      }
    }
    // The name is still checked against the chain.
    Config wrong;
    wrong.set_server_name("not-localhost.example");
    wrong.set_fingerprint("unsafe");
    const std::string refused = Fetch(static_cast<std::uint16_t>(tls_port), wrong);
    EXPECT_EQ(refused.rfind("dial: ", 0), 0u) << refused;
  });
  t.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korrin::transport::internet::tls
