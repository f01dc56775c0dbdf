// The Hysteria inbound on one accepted stream: the request it reads, the
// answer it writes, what it dispatches, and the refusals with their texts.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "common/errors/errors.h"
#include "common/session/session.h"
#include "features/policy/manager.h"
#include "proxy/hysteria/protocol.h"
#include "proxy/hysteria/server.h"
#include "tests/proxy/hysteria/hysteria_cores.h"
#include "testutil/log_capture.h"
#include "testutil/socket_conn.h"

namespace korrin::proxy::hysteria {
namespace {

namespace net = common::net;
namespace errors = common::errors;
using namespace std::chrono_literals;

class ShortHandshake final : public features::policy::Manager {
 public:
  // A silent client is given up after 300 ms, whatever the user level; the other timeouts keep
  // their defaults.
  features::policy::Session ForLevel(std::uint32_t) override {
    auto s = features::policy::SessionDefault();
    s.Timeouts.Handshake = 300ms;
    return s;
  }
  features::policy::System ForSystem() override { return {}; }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
};

// Keeps what it was asked to route, and answers nothing.
class Recorder final : public features::routing::Dispatcher {
 public:
  // An inbound that called this instead of DispatchLink would get an error and leave target at its
  // default.
  Result<transport::Link> Dispatch(const Context&, const net::Destination&) override {
    return errors::New("unused");
  }
  error DispatchLink(const Context& ctx, const net::Destination& dest, transport::Link) override {
    target = dest;
    auto in = common::session::InboundFromContext(ctx);
    inbound_name = in ? in->Name : "";
    return nullptr;
  }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  net::Destination target;
  std::string inbound_name;
};

// Holds the two ends of a local socket pair. The kernel buffers what one end writes, so the test
// can write the request, run Process and read the answer in turn on a single thread.
struct Pipe {
  std::shared_ptr<testutil::SocketConn> server, client;
  Pipe() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    server = std::make_shared<testutil::SocketConn>(fds[0], net::SocketAddr::Kind::Unix);
    client = std::make_shared<testutil::SocketConn>(fds[1], net::SocketAddr::Kind::Unix);
  }
};

std::string Varint(uint64_t v) {
  uint8_t b[8];
  size_t n = varintPut(b, v);
  return std::string(reinterpret_cast<char*>(b), n);
}

TEST(HysteriaInbound, StreamRequestsAndTheirRefusals) {
  struct Case {
    const char* name;
    std::string sent;          // what the client writes; nothing at all for a silent one
    std::string error_prefix;  // empty: dispatched
    const char* target;
  };
  const std::string good = Varint(12) + "10.0.0.1:443" + Varint(0);
  // A target means success. Without one an error is expected: a non-empty prefix must open its
  // text and a log line must record the refusal, while an empty prefix, as for the address without
  // a port, asks only for some error and no dispatch.
  const Case cases[] = {
      {"good request", good, "", "tcp:10.0.0.1:443"},
      {"silent client", "", "proxy/hysteria: failed to create request from: ", nullptr},
      {"address length past the limit", Varint(5000) + "x",
       "proxy/hysteria: failed to create request from: ", nullptr},
      {"address without a port", Varint(8) + "10.0.0.1" + Varint(0), "", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Server s(ServerConfig{}, account::NewValidator(), std::make_shared<ShortHandshake>());
    Recorder d;
    Pipe p;
    // The silent client keeps its end open, so the server sees no end of stream and has to run
    // into the handshake timeout.
    if (!k.sent.empty()) {
      ASSERT_EQ(
          p.client->Write({reinterpret_cast<const uint8_t*>(k.sent.data()), k.sent.size()}).err,
          nullptr);
    }
    testutil::LogCapture logs(common::log::Info);
    error e = s.Process(Context(), net::TCP, p.server, d);
    if (k.target) {
      // The message after << is evaluated only on failure, so a null e is not dereferenced.
      ASSERT_EQ(e, nullptr) << e->Error();
      EXPECT_EQ(d.target.String(), k.target);
      EXPECT_EQ(d.inbound_name, "hysteria");
      // The success answer goes out before the target is reached.
      auto r = ReadTCPResponse(*p.client);
      ASSERT_TRUE(r.ok()) << r.err()->Error();
      EXPECT_TRUE(r->ok);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(d.target.String(), net::Destination().String()) << "nothing was dispatched";
    if (k.error_prefix.empty()) continue;  // the address parser's own error
    // rfind with position 0 can match only at the start, so this tests the prefix and lets the
    // rest of the text vary.
    EXPECT_EQ(e->Error().rfind(k.error_prefix, 0), 0u) << e->Error();
    bool rejected = false;
    for (const auto& l : logs.Lines())
      rejected = rejected || l.find("rejected") != std::string::npos;
    EXPECT_TRUE(rejected) << "an access entry records the refusal";
  }
}

}  // namespace
}  // namespace korrin::proxy::hysteria
