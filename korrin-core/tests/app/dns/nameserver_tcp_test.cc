// DNS over TCP against unbound (routed and direct) and against a loopback
// server of the test's own that cuts, stretches or withholds its replies.
#include "app/dns/nameserver_tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <functional>
#include <thread>

#include "app/dns/nameserver.h"
#include "common/context/context.h"
#include "pki.h"
#include "testutil/flow_core.h"
#include "testutil/name_server_calls.h"
#include "testutil/log_capture.h"
#include "testutil/unbound_doh.h"

namespace korrin::app::dns {
namespace {

using namespace std::chrono_literals;
using features::dns::IPOption;
using features::dns::LookupResult;
namespace net = common::net;
namespace ptest = tivane::platform::tls::testing;

using testutil::CountingDispatcher;
using testutil::kBoth;
using testutil::kV4;
using testutil::Query;
using testutil::Answer;
using testutil::Framed;
using testutil::Texts;

Result<std::shared_ptr<Server>> Make(const std::string& text,
                                     std::shared_ptr<features::routing::Dispatcher> d = nullptr) {
  ServerSpec spec;
  spec.address = net::ParseAddress(text);
  spec.dispatcher = std::move(d);
  return NewServer(Context(), spec);
}

TEST(TCPNameServer, NamesAndPortsFromTheURL) {
  // The name carries the mode and the port: "TCP" for routed, "TCPL" for local, with 53 filled in
  // when the URL has no port. A case with an error text expects no server at all.
  struct Case {
    std::string url, name, error;
  };
  for (const Case& c : std::vector<Case>{
           {"tcp://192.0.2.1", "TCP//192.0.2.1:53", ""},
           {"tcp+local://192.0.2.1:5353", "TCPL//192.0.2.1:5353", ""},
           {"tcp://[2001:db8::1]:853", "TCP//[2001:db8::1]:853", ""},
           {"tcp://192.0.2.1:99999", "", "invalid port range: 99999"},
       }) {
    SCOPED_TRACE(c.url);
    auto s = Make(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.err()->Error().find(c.error), std::string::npos) << s.err()->Error();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.err()->Error();
    EXPECT_EQ(std::dynamic_pointer_cast<TCPNameServer>(*s)->Name(), c.name);
  }
}

TEST(TCPNameServer, AnswersFromUnboundRoutedAndDirect) {
  ptest::TempDir dir;
  testutil::UnboundPlain unbound(dir.path());
  if (!unbound.ready()) GTEST_SKIP() << "unbound is not available";
  auto core = testutil::FlowCore();
  ASSERT_TRUE(core);
  // Wraps the core's own dispatcher and counts the connections that pass through it, which is how
  // the test tells routed from direct traffic.
  auto routing = std::make_shared<CountingDispatcher>(core->GetFeature<features::routing::Dispatcher>());
  const std::string hostport = "127.0.0.1:" + std::to_string(unbound.port());
  for (bool routed : {true, false}) {
    SCOPED_TRACE(routed ? "routed" : "direct");
    // The counter runs on across both passes, so each pass is measured against its own start: the
    // routed one goes from 0 to 3, the direct one stays at 3 for a difference of 0.
    int before = routing->count;
    // The direct server gets the dispatcher too. A count of 0 then shows that it passed the
    // dispatcher by, not that it had none.
    auto s = Make((routed ? "tcp://" : "tcp+local://") + hostport, routing);
    ASSERT_TRUE(s.ok()) << s.err()->Error();
    auto r = Query(**s, "host.example.test", kBoth);
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"192.0.2.8", "[2001:db8::8]"}));
    EXPECT_FALSE(r.err) << r.err->Error();
    auto nx = Query(**s, "nx.test", kV4);
    // 3 is the DNS code for a name that does not exist. It must arrive as an error carrying that
    // code, not as a plain empty answer.
    EXPECT_EQ(features::dns::RCodeFromError(nx.err), 3);
    // A connection per message: two for the first lookup, one for the second.
    EXPECT_EQ(routing->count - before, routed ? 3 : 0);
  }
  EXPECT_EQ(core->Close(), nullptr);
}

// A one-connection-at-a-time loopback server: reads the framed query, notes
// its id, then answers with whatever the case's reply function writes.
class ScriptedServer {
 public:
  using Reply = std::function<void(int fd, const std::vector<std::uint8_t>& query)>;
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns; the backlog holds it until accept runs.
  explicit ScriptedServer(Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is 0, so the kernel picks a free one and getsockname writes it back
    // into the same structure. This keeps parallel test runs from colliding.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        // Blocks until a client comes or the destructor shuts the listening socket down. In the
        // second case accept fails and the thread ends.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::uint8_t len2[2];
        if (::recv(c, len2, 2, MSG_WAITALL) == 2) {
          // The length prefix is big-endian: bytes 0x00 0x23 make 35, and MSG_WAITALL then
          // collects all 35 even if they arrive in pieces.
          std::vector<std::uint8_t> q((len2[0] << 8) | len2[1]);
          if (::recv(c, q.data(), q.size(), MSG_WAITALL) == static_cast<ssize_t>(q.size())) {
            // The id is the first two bytes of the message, high byte first. It is recorded before
            // the reply goes out, so a client that has its answer has its id in the list.
            ids.push_back((q[0] << 8) | q[1]);
            reply_(c, q);
          }
        }
        ::close(c);
        // Counted after the close, so it tells finished connections, whether or not their query
        // could be read.
        ++served;
      }
    });
  }
  // The order matters: the stop request alone cannot wake a blocked accept, the shutdown does. The
  // socket is closed only after the join, so its number cannot be reused while the thread still
  // accepts on it.
  ~ScriptedServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "tcp+local://127.0.0.1:" + std::to_string(port_); }
  std::vector<int> ids;  // read after the lookups end
  std::atomic<int> served{0};

 private:
  Reply reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;  // last
};

// The client may have hung up already. MSG_NOSIGNAL turns that into an ignored error where a
// SIGPIPE would end the whole test program.
void Send(int fd, const std::vector<std::uint8_t>& bytes) {
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

TEST(TCPNameServer, BrokenRepliesFailWithTheirTextAndAreNotCached) {
  struct Case {
    const char* name;
    ScriptedServer::Reply reply;
    std::string error;  // empty: answered
  };
  // Each function writes the raw reply, prefix included, and the server closes the connection once
  // it returns. That close is what ends the read in the cases that send too little.
  const std::vector<Case> cases = {
      {"whole reply", [](int fd, const auto& q) { Send(fd, Framed(Answer(q), Answer(q).size())); }, ""},
      {"closed at once", [](int, const auto&) {}, "failed to read response length"},
      {"one length byte", [](int fd, const auto&) { Send(fd, {0x00}); }, "failed to parse response length"},
      {"length above the buffer", [](int fd, const auto&) { Send(fd, {0x23, 0x28}); },
       "failed to read response length"},
      // The bytes that came would parse as a whole answer: still a failure.
      {"body shorter than its length",
       [](int fd, const auto& q) { Send(fd, Framed(Answer(q), Answer(q).size() + 10)); },
       "failed to read response length"},
      {"garbage body", [](int fd, const auto&) { Send(fd, Framed({1, 2, 3}, 3)); },
       "failed to parse DNS over TCP response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.reply);
    auto s = Make(server.url());
    ASSERT_TRUE(s.ok());
    testutil::LogCapture logs(common::log::Error);
    auto r = Query(**s, "host.example.test", kV4);
    // The cache goes along because the outcome covers more than the lookup's result: a broken
    // reply must not leave a record behind.
    testutil::ExpectScriptedOutcome(logs, r, c.error, std::dynamic_pointer_cast<TCPNameServer>(*s)->getCacheController());
  }
}

TEST(TCPNameServer, EachFamilyHasItsConnectionAndIdsCountFromOne) {
  ScriptedServer server([](int fd, const auto& q) { Send(fd, Framed(Answer(q), Answer(q).size())); });
  auto s = Make(server.url());
  ASSERT_TRUE(s.ok());
  (void)Query(**s, "host.example.test", kBoth);
  // Waits up to 2 s for both connections to finish. Since the count rises after an id is stored,
  // reaching 2 means both ids are in the list before it is copied.
  for (int i = 0; i < 200 && server.served < 2; ++i) std::this_thread::sleep_for(10ms);
  std::vector<int> ids = server.ids;
  // The two families are asked on separate connections whose arrival order is not fixed, so the
  // ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{1, 2}));
}

// A server that reads the query and never answers: the lookup ends at its
// deadline and the exchange lets go of the connection.
TEST(TCPNameServer, SilentServerEndsAtTheDeadline) {
  // Declared before the server, whose destructor joins the thread, so the flag outlives the
  // callback that sets it.
  std::atomic<bool> release{false};
  ScriptedServer server([&](int fd, const auto&) {
    std::uint8_t b;
    (void)::recv(fd, &b, 1, 0);  // returns when the client closes
    release = true;
  });
  auto s = Make(server.url());
  ASSERT_TRUE(s.ok());
  auto r = Query(**s, "host.example.test", kV4, 300ms);
  EXPECT_TRUE(r.err);
  // The close may come a little after the lookup has returned, so the test allows about 3 s for
  // it.
  for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(release) << "the connection was closed at the deadline";
}

}  // namespace
}  // namespace korrin::app::dns
