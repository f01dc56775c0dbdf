// The REALITY client against peers nobody here wrote: `openssl s_server`
// with a python3-cryptography HMAC leaf, and nginx as the real site.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "common/context/context.h"
#include "common/session/session.h"
#include "platform/tls/hello_parser.h"
#include "platform/tls/reality_server.h"
#include "testutil/log_capture.h"
#include "testutil/reality_peers.h"
#include "testutil/socket_conn.h"
#include "transport/internet/reality/spider.h"
#include "transport/internet/reality/uconn.h"

namespace korrin::transport::internet::reality {
namespace {

namespace ptls = tivane::platform::tls;
using testutil::Child;
using testutil::Hex;
using testutil::TempFolder;

constexpr const char* kSite = "www.example.com";
constexpr ptls::ShortId kShortId = {7, 7, 7, 7, 7, 7, 7, 7};

Config BaseConfig(const std::array<uint8_t, 32>& pub, const std::string& fingerprint = "") {
  return testutil::RealityClientConfig(pub, kShortId, kSite, fingerprint);
}

common::net::Destination Dest(uint16_t port) { return testutil::LoopbackDest(port); }

std::shared_ptr<common::net::Conn> Connect(uint16_t port) { return testutil::ConnectLoopback(port); }

// Sits between the client and s_server: reads the hello, derives the auth key
// as a gateway would, has Python make the HMAC leaf for it, starts s_server
// with that leaf and relays the connection there.
// s_server sends what it reads from `input` to the client.
class HmacLeafSite {
 public:
  explicit HmacLeafSite(std::string input = "/dev/zero") : input_(std::move(input)) {
    std::tie(priv_, pub_) = testutil::KeyPair();
  }
  ~HmacLeafSite() { thread_ = {}; }
  const std::array<uint8_t, 32>& pub() const { return pub_; }
  uint16_t port() const { return listener_.port(); }

  void ServeOne() {
    thread_ = std::jthread([this] {
      ptls::SocketTransport client(listener_.AcceptFd());
      ptls::Bytes read;
      auto hello = ptls::ReadClientHelloMessage(client, read);
      if (!hello.ok()) return;
      auto parsed = ptls::ParseClientHello(*hello);
      ptls::RealityServerConfig cfg;
      cfg.server_names = {kSite};
      cfg.private_key = priv_;
      cfg.short_ids = {kShortId};
      auto session = ptls::AuthenticateHello(cfg, *parsed, *hello);
      if (!session.ok()) return;
      testutil::RunCommand("python3 " + testutil::DataPath("make_hmac_cert.py") + " " + Hex(session->auth_key) + " " +
                           dir_.path() + "/leaf.pem " + dir_.path() + "/leaf.key");
      uint16_t port = testutil::UnusedPort();
      Child server("openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) +
                   " -tls1_3 -cert " + dir_.path() + "/leaf.pem -key " + dir_.path() +
                   "/leaf.key > /dev/null 2>&1 < " + input_);
      if (!testutil::WaitListening(port)) return;
      auto site = ptls::SocketTransport::Connect("127.0.0.1", port);
      if (!site.ok() || !(*site)->Write(read).ok()) return;
      std::jthread down([&] { (void)ptls::CopyLimited(**site, client, std::nullopt, [] { return false; }); client.Shutdown(); });
      (void)ptls::CopyLimited(client, **site, std::nullopt, [] { return false; });
      (*site)->Shutdown();
    });
  }

 private:
  std::string input_;
  std::array<uint8_t, 32> priv_, pub_;
  TempFolder dir_;
  testutil::TcpListener listener_;
  std::jthread thread_;
};

TEST(RealityPeers, SServerWithTheHmacLeafIsVerified) {
  HmacLeafSite site;
  site.ServeOne();
  // This library's own hello lists Ed25519, which s_server needs to sign with the leaf.
  auto u = UClient(Connect(site.port()), BaseConfig(site.pub(), "helloplain"), Context(), Dest(site.port()));
  ASSERT_TRUE(u.ok()) << u.err()->Error();
  EXPECT_TRUE((*u)->Verified);
  (void)(*u)->Close();
}

// s_server's records, sized its own way and with its session tickets among
// them, are opened straight into the flow's buffers by the multi-buffer read:
// every byte arrives in order up to s_server's close, no buffer past its
// size. (s_server drops what it read of its input before the connection was
// up, at most one read's worth: what arrives is the rest.)
TEST(RealityPeers, SServerRecordsOpenIntoTheFlowsBuffers) {
  TempFolder dir;
  std::string sent(3 << 20, '\0');
  std::mt19937 rng(5);
  for (char& c : sent) c = static_cast<char>(rng());
  HmacLeafSite site(dir.Write("sent.bin", sent));
  site.ServeOne();
  auto u = UClient(Connect(site.port()), BaseConfig(site.pub(), "helloplain"), Context(),
                   Dest(site.port()));
  ASSERT_TRUE(u.ok()) << u.err()->Error();
  // Our Finished goes out with our first write; s_server sends no more than
  // one record before it.
  ASSERT_FALSE((*u)->Write(std::vector<uint8_t>{'\n'}).err);
  std::string got;
  for (;;) {
    auto r = (*u)->ReadMultiBuffer();
    for (const auto& b : r.mb) {
      ASSERT_LE(b->Len(), common::buf::BufferSize);
      got += b->String();
    }
    if (r.err) {
      EXPECT_TRUE(Is(r.err, io::ErrEOF())) << r.err->Error();
      break;
    }
    ASSERT_FALSE(r.mb.IsEmpty());
    ASSERT_LE(got.size(), sent.size());
  }
  ASSERT_GE(got.size(), sent.size() - 16384);
  EXPECT_TRUE(sent.compare(sent.size() - got.size(), got.size(), got) == 0) << got.size();
  (void)(*u)->Close();
}

TEST(RealityPeers, HmacLeafWithoutExtensionFailsTheExtraCheck) {
  HmacLeafSite site;
  site.ServeOne();
  Config c = BaseConfig(site.pub(), "helloplain");
  c.set_mldsa65_verify(std::string(1952, '\x01'));
  testutil::LogCapture logs;
  auto u = UClient(Connect(site.port()), c, Context(), Dest(site.port()));
  ASSERT_FALSE(u.ok());
  // Ordinary verification of the self-made leaf fails: the handshake error, no spider.
  EXPECT_EQ(u.err()->Error().find("REALITY: processed"), std::string::npos) << u.err()->Error();
  for (const std::string& l : logs.Lines()) EXPECT_EQ(l.find("received real certificate"), std::string::npos);
}

// A test CA (ca.pem) and a leaf for the site signed by it (leaf.pem,
// leaf.key) in the folder.
void WriteSiteCertificate(const TempFolder& dir) {
  const std::string& d = dir.path();
  dir.Write("ext", "subjectAltName=DNS:" + std::string(kSite) + "\n");
  testutil::RunCommand("cd " + d +
                       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                       "-keyout ca.key -out ca.pem -days 2 -subj /CN=RealityTestCA 2>/dev/null && "
                       "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
                       "leaf.key -out leaf.csr "
                       "-subj /CN=" +
                       std::string(kSite) +
                       " 2>/dev/null && openssl x509 -req -in leaf.csr -CA ca.pem "
                       "-CAkey ca.key -CAcreateserial -out leaf.pem -days 2 -extfile ext "
                       "2>/dev/null && chmod 644 *");
}

// nginx as the real site, with a certificate the (test) system roots trust.
class NginxSite {
 public:
  NginxSite() {
    chmod(dir_.path().c_str(), 0777);
    port_ = testutil::UnusedPort();
    const std::string& d = dir_.path();
    WriteSiteCertificate(dir_);
    testutil::RunCommand("mkdir -p " + d + "/www/start && chmod -R 755 " + d + "/www");
    dir_.Write("www/index.html", "<a href=\"/start/\">in</a><a href=\"https://" + std::string(kSite) +
                                    "/about\">abs</a><link href=\"/s.css\"><a href=\"https://other.example/x\">x</a>");
    dir_.Write("www/start/index.html", "<a href=\"/\">home</a>");
    dir_.Write("nginx.conf",
               "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d + "/error.log;\n"
               "events {}\n"
               "http {\n"
               "  log_format spider '$request \"$http_cookie\" \"$http_referer\"';\n"
               "  access_log " + d + "/access.log spider;\n"
               "  client_body_temp_path " + d + "/t1; proxy_temp_path " + d + "/t2; fastcgi_temp_path " + d + "/t3;\n"
               "  uwsgi_temp_path " + d + "/t4; scgi_temp_path " + d + "/t5;\n"
               "  server {\n"
               "    listen 127.0.0.1:" + std::to_string(port_) + " ssl http2;\n"
               "    ssl_protocols TLSv1.3; ssl_certificate " + d + "/leaf.pem; ssl_certificate_key " + d + "/leaf.key;\n"
               "    root " + d + "/www;\n"
               "  }\n"
               "}\n");
    nginx_ = std::make_unique<Child>("setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/sbin/nginx -c " + d +
                                     "/nginx.conf -p " + d + " -e " + d + "/error.log");
    if (!testutil::WaitListening(port_)) throw std::runtime_error("nginx did not start: " + dir_.Read("error.log"));
    setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  }
  ~NginxSite() {
    unsetenv("SSL_CERT_FILE");
    nginx_.reset();
  }
  uint16_t port() const { return port_; }
  // Waits until the access log has n lines.
  std::string AccessLog(size_t n) const {
    std::string log;
    for (int i = 0; i < 500; ++i) {
      log = dir_.Read("access.log");
      if (static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return log;
  }

 private:
  TempFolder dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Child> nginx_;
};

TEST(RealityPeers, RealSiteGetsTheSpiderAndTheDialFails) {
  NginxSite site;
  auto [priv, pub] = testutil::KeyPair();
  testutil::LogCapture logs;
  Config cfg = BaseConfig(pub);
  cfg.set_show(true);
  testing::internal::CaptureStdout();
  auto u = UClient(Connect(site.port()), cfg, Context(), Dest(site.port()));
  ASSERT_FALSE(u.ok());
  EXPECT_TRUE(u.err()->Error().ends_with("REALITY: processed invalid connection")) << u.err()->Error();
  // The TCP transport tells the fallback by its code, not by the text.
  EXPECT_EQ(CodeOf(u.err()), ErrorCode::kRealityFallback);
  EXPECT_TRUE(SpiderTookOver(u.err()));
  std::string log = site.AccessLog(1);
  EXPECT_NE(log.find("GET / HTTP/2.0 \"padding=\""), std::string::npos) << log;
  // The request was served, so the spider has written its lines up to the response.
  std::fflush(stdout);
  std::string shown = testing::internal::GetCapturedStdout();
  for (const char* line : {"\tuConn.Verified: false\n", "\tDialTLSContext\n", "\treq.UserAgent(): ",
                           "\tis using ML-DSA-65 for cert's extra verification: false\n"}) {
    EXPECT_NE(shown.find(line), std::string::npos) << line << " missing from:\n" << shown;
  }
  bool logged = false;
  for (const std::string& l : logs.Lines()) logged |= l.find("REALITY: received real certificate (potential MITM or redirection)") != std::string::npos;
  EXPECT_TRUE(logged);
  // The links on the site, not the style sheet or the other host.
  auto& paths = spider_internal::Paths();
  for (int i = 0; i < 100 && paths.Size(kSite) < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(paths.Size(kSite), 3u);  // "/", "/start/", "/about"
}

// A site that answers in TLS 1.2 cannot be the gateway, and it is a real
// site all the same: the dial does not stop at the version but logs, lets
// the spider visit and fails.
TEST(RealityPeers, TlsOneTwoSiteGetsTheSpiderToo) {
  TempFolder dir;
  WriteSiteCertificate(dir);
  const std::string& d = dir.path();
  uint16_t port = testutil::UnusedPort();
  // s_server prints what the client sends; its standard input stays open.
  Child server(
      "sleep 60 | openssl s_server -tls1_2 -alpn h2 -accept 127.0.0.1:" + std::to_string(port) +
      " -cert " + d + "/leaf.pem -key " + d + "/leaf.key > " + d + "/received 2>&1");
  ASSERT_TRUE(testutil::WaitListening(port));
  setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  auto [priv, pub] = testutil::KeyPair();
  testutil::LogCapture logs;
  auto u = UClient(Connect(port), BaseConfig(pub), Context(), Dest(port));
  unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(u.ok());
  EXPECT_TRUE(u.err()->Error().ends_with("REALITY: processed invalid connection"))
      << u.err()->Error();
  bool logged = false;
  for (const std::string& l : logs.Lines())
    logged |= l.find("REALITY: received real certificate (potential MITM or redirection)") !=
              std::string::npos;
  EXPECT_TRUE(logged);
  std::string received;
  for (int i = 0; i < 250 && received.find("PRI * HTTP/2.0") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    received = dir.Read("received");
  }
  EXPECT_NE(received.find("PRI * HTTP/2.0"), std::string::npos)
      << "the spider's preface never came:\n"
      << received;
}

TEST(RealityPeers, RealSiteRefusalsWithoutSpider) {
  NginxSite site;
  auto [priv, pub] = testutil::KeyPair();
  {
    // A pre-connection dial gives up at once.
    Context pre = common::session::ContextWithPreconnect(Context(), true);
    auto u = UClient(Connect(site.port()), BaseConfig(pub), pre, Dest(site.port()));
    ASSERT_FALSE(u.ok());
    EXPECT_TRUE(u.err()->Error().ends_with("REALITY: reserve authentication failed")) << u.err()->Error();
  }
  {
    // A certificate not valid for the name: the handshake error.
    Config c = BaseConfig(pub);
    c.set_server_name("other.example");
    auto u = UClient(Connect(site.port()), c, Context(), Dest(site.port()));
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.err()->Error().find("REALITY:"), std::string::npos) << u.err()->Error();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(site.AccessLog(0), "");
}

TEST(RealityDialFailures, ClockSkewAndCancel) {
  auto [priv, pub] = testutil::KeyPair();
  {
    // The gateway's clock is an hour ahead: it relays to its dest (nothing
    // listens there), so the dial ends with an error instead of waiting.
    ptls::RealityServerConfig cfg;
    cfg.server_names = {kSite};
    cfg.private_key = priv;
    cfg.short_ids = {kShortId};
    cfg.max_time_diff = std::chrono::seconds(60);
    cfg.dest = "127.0.0.1:" + std::to_string(testutil::UnusedPort());
    cfg.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
    auto server = ptls::RealityServer::Create(cfg);
    ASSERT_TRUE(server.ok());
    testutil::TcpListener l;
    std::string why;
    std::jthread t([&] {
      auto c = (*server)->Serve(std::make_unique<ptls::SocketTransport>(l.AcceptFd()));
      why = c.ok() ? "" : c.err().message();
    });
    auto u = UClient(Connect(l.port()), BaseConfig(pub), Context(), Dest(l.port()));
    ASSERT_FALSE(u.ok());
    t.join();
    // 3600 s, or 3601 s when the second turned between hello and check.
    EXPECT_TRUE(why.find("client time differs by 3600 s") != std::string::npos ||
                why.find("client time differs by 3601 s") != std::string::npos)
        << why;
  }
  {
    // A server that accepts and never answers; cancelling ends the dial.
    testutil::TcpListener l;
    auto conn = Connect(l.port());
    int held = l.AcceptFd();
    auto [ctx, cancel] = common::context::WithCancel(Context());
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel();
    });
    auto u = UClient(conn, BaseConfig(pub), ctx, Dest(l.port()));
    ASSERT_FALSE(u.ok());
    EXPECT_TRUE(Is(u.err(), common::context::Canceled())) << u.err()->Error();
    close(held);
  }
}

TEST(SpiderPaths, LinksAndBounds) {
  const std::string prefix = "https://site.test";
  auto got = spider_internal::ExtractPaths(
      prefix, "<a href=\"/a\"> <a href=\"https://site.test/b\"> <img href=\"/i.png\"> <a href=\"https://x.test/c\">"
              " <a href=\"mailto:x\"> <a href=\"hello\">");
  EXPECT_EQ(got, (std::vector<std::string>{"/a", "/b", "hello"}));
  spider_internal::PathTable t;
  EXPECT_EQ(t.PickOrCreate("n", "/first"), "/first");
  EXPECT_EQ(t.PickOrCreate("n", "/second"), "/first");  // only the first seed counts
  std::string body;
  for (size_t i = 0; i < 2 * kMaxSpiderPaths; ++i) body += "href=\"/p" + std::to_string(i) + "\" ";
  (void)t.AddLinksAndPick("n", prefix, body);
  EXPECT_EQ(t.Size("n"), kMaxSpiderPaths);
  for (size_t i = 0; i < kMaxSpiderNames + 5; ++i) (void)t.PickOrCreate("name" + std::to_string(i), "/");
  EXPECT_EQ(t.Names(), kMaxSpiderNames);
  EXPECT_EQ(t.Size("n"), 0u);  // the oldest name went first
}

}  // namespace
}  // namespace korrin::transport::internet::reality
