// DNS over QUIC against a DoQ server on our QUIC layer whose answers come
// from unbound, and against scripted replies that cut or stretch the frame.
#include "app/dns/nameserver_quic.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/dns/nameserver.h"
#include "pki.h"
#include "platform/tls/hello_parser.h"
#include "platform/tls/root_store.h"
#include "testutil/doq_server.h"
#include "testutil/log_capture.h"
#include "testutil/name_server_calls.h"
#include "testutil/unbound_doh.h"

namespace korrin::app::dns {
namespace {

using namespace std::chrono_literals;
namespace net = common::net;
namespace ptest = tivane::platform::tls::testing;
using testutil::Answer;
using testutil::Framed;
using testutil::kBoth;
using testutil::kV4;
using testutil::Query;
using testutil::Texts;

// Builds the server directly rather than through NewServer, because the options must carry the
// test CA as the only root: the loopback server's certificate chains to it. A failed build gives
// null, which callers check with ASSERT_TRUE before use.
std::shared_ptr<QUICNameServer> Make(const ptest::TestPki& pki, const std::string& url) {
  auto u = ParseServerURL(url);
  EXPECT_TRUE(u.ok());
  QUICOptions o;
  o.roots = *tivane::platform::tls::RootStore::FromPem(pki.ca_pem);
  auto s = QUICNameServer::NewQUICNameServer(*u, false, false, 0, {}, o);
  EXPECT_TRUE(s.ok()) << s.err()->Error();
  return s.ok() ? *s : nullptr;
}

TEST(QUICNameServer, DestinationAndNameFromTheURL) {
  // A case expects either a destination or an error; the loop leaves early when the error is set.
  // With no port in the URL the destination gets 853, and an explicit port such as 8853 is kept.
  // 99999 does not fit in 16 bits and is refused.
  struct Case {
    std::string url, destination, error;
  };
  for (const Case& c : std::vector<Case>{
           {"quic+local://192.0.2.9", "udp:192.0.2.9:853", ""},
           {"quic+local://[2001:db8::1]:8853", "udp:[2001:db8::1]:8853", ""},
           {"quic+local://192.0.2.9:99999", "", "invalid port range: 99999"},
       }) {
    SCOPED_TRACE(c.url);
    testutil::LogCapture logs;
    ServerSpec spec;
    // The whole URL goes in as address text, and NewServer has to recognise the scheme in it and
    // pick the QUIC server. The cast further down proves that it did.
    spec.address = net::ParseAddress(c.url);
    auto s = NewServer(Context(), spec);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.err()->Error().find(c.error), std::string::npos) << s.err()->Error();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.err()->Error();
    auto q = std::dynamic_pointer_cast<QUICNameServer>(*s);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->destination().String(), c.destination);
    EXPECT_EQ(q->Name(), c.url);
    bool logged = false;
    for (const auto& l : logs.Lines()) logged |= l.find("DNS: created Local DNS-over-QUIC client for " + c.url) != std::string::npos;
    EXPECT_TRUE(logged);
  }
}

// Members are destroyed in reverse order, so the DoQ server goes before the unbound it forwards
// to, and both go before the PKI whose directory and certificates they were given.
class QUICNameServerUnbound : public ::testing::Test {
 protected:
  void SetUp() override {
    unbound_ = std::make_unique<testutil::UnboundPlain>(pki_.dir.path());
    // A skip in SetUp also keeps the test body from running, so the bodies can use doq_ without a
    // null check.
    if (!unbound_->ready()) GTEST_SKIP() << "unbound is not available";
    doq_ = std::make_unique<testutil::DoQServer>(pki_, unbound_->port());
    ASSERT_TRUE(doq_->ready());
  }
  ptest::TestPki pki_;
  std::unique_ptr<testutil::UnboundPlain> unbound_;
  std::unique_ptr<testutil::DoQServer> doq_;
};

// One connection for every lookup, one stream per message, every id 0, and
// the hello offers the three protocols in the server's expected order.
TEST_F(QUICNameServerUnbound, AnswersOverOneConnectionAStreamPerMessage) {
  auto s = Make(pki_, doq_->url());
  ASSERT_TRUE(s);
  auto r = Query(*s, "host.example.test", kBoth);
  ASSERT_FALSE(r.err) << r.err->Error();
  EXPECT_EQ(Texts(r), (std::vector<std::string>{"192.0.2.8", "[2001:db8::8]"}));
  auto nx = Query(*s, "nx.test", kV4);
  EXPECT_EQ(features::dns::RCodeFromError(nx.err), 3);
  EXPECT_EQ(doq_->connections, 1);
  // Two streams come from the first lookup, one for A and one for AAAA, and one from the nx.test
  // lookup, which asks for IPv4 only: 2 + 1 = 3, all on the single connection checked above.
  EXPECT_EQ(doq_->streams, 3);
  for (const auto& q : doq_->Queries()) {
    ASSERT_GE(q.size(), 2u);
    // The OR of the two id bytes is 0 only if both are 0. DNS over QUIC requires a zero id, since
    // the stream already ties an answer to its question.
    EXPECT_EQ(q[0] | q[1], 0) << "message id";
  }
  auto conn = s->getConnection();
  ASSERT_TRUE(conn.ok());
  auto hello = (*conn)->sent_client_hello();
  auto parsed = tivane::platform::tls::ParseClientHello(hello);
  ASSERT_TRUE(parsed.ok()) << parsed.err().message();
  EXPECT_EQ(parsed->alpn, (std::vector<std::string>{"http/1.1", "h2", "doq"}));
}

// The server goes away and comes back on the same port: the next lookup
// finds the connection ended and opens another.
TEST_F(QUICNameServerUnbound, ReconnectsAfterTheServerRestarts) {
  auto s = Make(pki_, doq_->url());
  ASSERT_TRUE(s);
  ASSERT_FALSE(Query(*s, "host.example.test", kV4).err);
  // Kept until the end of the test, so that the old connection can be watched closing and later
  // compared with its successor.
  auto first = s->getConnection();
  ASSERT_TRUE(first.ok());
  // Read before the server stops, because the replacement has to listen on the same port for the
  // client's URL to stay valid.
  const std::uint16_t port = doq_->port();
  doq_->Stop();
  // Waits at most 200 times 10 ms, about 2 s, for the close to arrive. Asking earlier could still
  // find the old connection open and would not test the reconnect.
  for (int i = 0; i < 200 && !(*first)->closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*first)->closed()) << "the server's close reached the client";
  // The new server is constructed before the assignment destroys the old one, so the port must
  // already have been released by Stop.
  doq_ = std::make_unique<testutil::DoQServer>(pki_, unbound_->port(), port);
  ASSERT_TRUE(doq_->ready());
  // Cached answers would hide the exchange: ask another family.
  auto r = Query(*s, "host.example.test", {false, true, false});
  ASSERT_FALSE(r.err) << r.err->Error();
  EXPECT_EQ(Texts(r), std::vector<std::string>{"[2001:db8::8]"});
  // The counter belongs to the new server object and started at zero, so 1 means exactly one
  // reconnect.
  EXPECT_EQ(doq_->connections, 1);
  auto second = s->getConnection();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->get(), first->get());
}

TEST(QUICNameServer, BrokenRepliesFailWithTheirTextAndAreNotCached) {
  ptest::TestPki pki;
  struct Case {
    const char* name;
    testutil::DoQServer::Reply reply;
    std::string error;  // empty: answered
  };
  using B = testutil::DoQServer::Bytes;
  // Replies are raw stream bytes: a two-byte big-endian length, then the message. 0x23 0x28
  // announces 9000 bytes and sends none. The short body announces 10 bytes more than it delivers,
  // so the reader must insist on the full length.
  const std::vector<Case> cases = {
      {"whole reply", [](const B& q) { return Framed(Answer(q), Answer(q).size()); }, ""},
      {"stream ended at once", [](const B&) { return B{}; }, "failed to read response length"},
      {"one length byte", [](const B&) { return B{0x00}; }, "failed to parse response length"},
      {"length above the buffer", [](const B&) { return B{0x23, 0x28}; }, "failed to read response length"},
      // The bytes that came would parse as a whole answer: still a failure.
      {"body shorter than its length", [](const B& q) { return Framed(Answer(q), Answer(q).size() + 10); },
       "failed to read response length"},
      {"garbage body", [](const B&) { return Framed({1, 2, 3}, 3); }, "failed to handle response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and client for each case, so no connection or cached record carries over to the
    // next one.
    testutil::DoQServer server(pki, 0, 0, c.reply);
    ASSERT_TRUE(server.ready());
    auto s = Make(pki, server.url());
    ASSERT_TRUE(s);
    testutil::LogCapture logs(common::log::Error);
    auto r = Query(*s, "host.example.test", kV4);
    testutil::ExpectScriptedOutcome(logs, r, c.error, s->getCacheController());
  }
}

// A server that takes the query and answers only long after: the exchange's
// read ends at the lookup's deadline, not with the server's late end.
TEST(QUICNameServer, SilentServerEndsAtTheDeadline) {
  ptest::TestPki pki;
  // Atomic because the server's side sets it while the test reads it, and declared before the
  // server so that it outlives the callback that refers to it.
  std::atomic<bool> asked{false};
  testutil::DoQServer server(pki, 0, 0, [&](const testutil::DoQServer::Bytes&) {
    asked = true;
    std::this_thread::sleep_for(1500ms);
    return testutil::DoQServer::Bytes{};
  });
  ASSERT_TRUE(server.ready());
  auto s = Make(pki, server.url());
  ASSERT_TRUE(s);
  testutil::LogCapture logs(common::log::Error);
  // The 400 ms deadline falls well before the 1500 ms at which the server ends its stream, so the
  // two possible ends of the read can be told apart.
  auto r = Query(*s, "host.example.test", kV4, 400ms);
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(asked);
  // An early end of stream gives the same "failed to read response length" text, so the line must
  // also say "timed out" to show that the deadline ended the read.
  const std::string line = testutil::AwaitLogLine(logs, "failed to read response length");
  EXPECT_NE(line.find("timed out"), std::string::npos) << line;
}

}  // namespace
}  // namespace korrin::app::dns
