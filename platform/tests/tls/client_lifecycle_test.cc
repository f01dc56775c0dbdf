// Cancellation, deadlines and closing: what a caller may rely on.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/tls/constants.h"
#include "platform/tls/presets.h"
#include "testutil/dial.h"
#include "testutil/pki.h"
#include "testutil/s_server.h"

namespace tivane::platform::tls {
namespace {

using testing::SServer;
using testing::TestPki;
using testing::TrustingConfig;

// Passes calls through and keeps a copy of every byte written.
class RecordingTransport final : public Transport {
 public:
  explicit RecordingTransport(Transport& inner) : inner_(inner) {}
  Result<size_t> Read(std::span<uint8_t> out) override { return inner_.Read(out); }
  // The copy is taken before the bytes are passed on, so a write that then fails in the inner
  // transport is still counted. The lock covers only the copy, so a blocked inner write does not
  // hold up a caller of written().
  Status Write(std::span<const uint8_t> data) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      written_.insert(written_.end(), data.begin(), data.end());
    }
    return inner_.Write(data);
  }
  void SetDeadline(Deadline d) override { inner_.SetDeadline(d); }
  void Shutdown() override { inner_.Shutdown(); }
  Status CloseWrite() override { return inner_.CloseWrite(); }
  size_t written() {
    std::lock_guard<std::mutex> lock(mu_);
    return written_.size();
  }

 private:
  // Borrowed, so the inner transport has to outlive the recorder.
  Transport& inner_;
  std::mutex mu_;
  Bytes written_;
};

// A listener that the kernel completes connections on but nobody answers.
class SilentListener {
 public:
  // The zeroed address leaves the port at 0, which lets the kernel pick a free one, and
  // getsockname reads the choice back. listen is enough for a client's connect to succeed, since
  // the kernel queues the finished connection without waiting for accept.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

// Members are built in this order and destroyed in reverse: the listener must know its port before
// Connect asks for it, and the client goes before the transport it was built on.
struct Silent {
  SilentListener listener;
  std::unique_ptr<SocketTransport> transport = std::move(*SocketTransport::Connect("127.0.0.1", listener.port()));
  std::unique_ptr<Client> client = std::make_unique<Client>(*transport, TrustingConfig(TestPki().ca_pem),
                                                            *BuildClientHello(DefaultPreset(), {"localhost"}));
};

TEST(TlsHandshakeLimits, ADeadlineEndsASilentHandshake) {
  Silent s;
  HandshakeLimits limits;
  // The peer sends nothing, so the deadline has to end the call. The 5 s bound below is far above
  // these 200 ms to leave room for a loaded machine.
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  Status st = s.client->Handshake(limits);
  EXPECT_EQ(st.code(), Code::kTimeout) << st.ToString();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(TlsHandshakeLimits, AStopRequestCancelsABlockedHandshake) {
  Silent s;
  std::stop_source stop;
  HandshakeLimits limits;
  limits.stop = stop.get_token();
  std::thread canceller([&] {
    // The pause gives Handshake time to block, so that the stop interrupts a wait and is not
    // merely noticed on entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  Status st = s.client->Handshake(limits);
  // Joined before the scope ends, because destroying a std::thread that is still joinable
  // terminates the process.
  canceller.join();
  EXPECT_EQ(st.code(), Code::kCancelled) << st.ToString();
}

TEST(TlsHandshakeLimits, AnAlreadyStoppedTokenCancelsAtOnce) {
  Silent s;
  std::stop_source stop;
  stop.request_stop();
  HandshakeLimits limits;
  limits.stop = stop.get_token();
  EXPECT_EQ(s.client->Handshake(limits).code(), Code::kCancelled);
}

// The recorder sits between client and socket, so it counts bytes as they go on the wire, record
// headers and tags included. Member order matters: the server needs the PKI's files, the socket
// needs the server's port, and the client needs the recorder.
struct Established {
  TestPki pki;
  std::unique_ptr<SServer> server = SServer::Start({"-cert", pki.cert_path, "-key", pki.key_path, "-tls1_3"}, pki.dir.path());
  std::unique_ptr<SocketTransport> socket = std::move(*SocketTransport::Connect("127.0.0.1", server->port()));
  RecordingTransport recording{*socket};
  std::unique_ptr<Client> client =
      std::make_unique<Client>(recording, TrustingConfig(pki.ca_pem), *BuildClientHello(PlainSpec(), {"localhost"}));
};

TEST(TlsClose, CloseSendsOneCloseNotifyRecord) {
  Established e;
  ASSERT_TRUE(e.client->Handshake().ok());
  // The handshake's own bytes are already in the count, so only the difference from here belongs
  // to Close.
  size_t before = e.recording.written();
  EXPECT_TRUE(e.client->Close().ok());
  // header 5, alert 2, inner type 1, tag 16
  EXPECT_EQ(e.recording.written() - before, 24u);
  uint8_t buf[8];
  EXPECT_EQ(e.client->Read(buf).err().code(), Code::kClosed);
}

TEST(TlsClose, SuppressedCloseSendsNothing) {
  Established e;
  ASSERT_TRUE(e.client->Handshake().ok());
  size_t before = e.recording.written();
  // Has to come before Close, which otherwise writes the 24-byte record measured in the test
  // above.
  e.client->SuppressCloseNotify();
  EXPECT_TRUE(e.client->Close().ok());
  EXPECT_EQ(e.recording.written(), before);
}

// Close from another thread wakes a blocked reader, and the descriptor stays
// open until its owner destroys the transport.
TEST(TlsCloseConcurrency, CloseWakesAReaderWithoutReleasingTheDescriptor) {
  Established e;
  ASSERT_TRUE(e.client->Handshake().ok());
  // Written by the reader thread and looked at only after join, so it needs no lock.
  Status read_result;
  std::thread reader([&] {
    uint8_t buf[64];
    auto r = e.client->Read(buf);
    read_result = r.ok() ? Status() : r.err();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(e.client->Close().ok());
  reader.join();
  // The reader may see our close or, when the peer answers our close_notify
  // first, the peer's; either way it wakes and the descriptor stays ours.
  EXPECT_TRUE(read_result.code() == Code::kClosed || read_result.code() == Code::kEof)
      << read_result.ToString();
  // fcntl with F_GETFD fails with -1 on a closed descriptor, so any other result shows that Close
  // left it open.
  EXPECT_NE(fcntl(e.socket->fd(), F_GETFD), -1);
}

TEST(TlsKeyLog, WritesLinesOnlyWhenAWriterIsConfigured) {
  TestPki pki;
  auto server = SServer::Start({"-cert", pki.cert_path, "-key", pki.key_path, "-tls1_3"}, pki.dir.path());
  std::vector<std::string> lines;
  ClientConfig config = TrustingConfig(pki.ca_pem);
  // Captures lines by reference, so lines is declared outside the block that holds the connection
  // and outlives it.
  config.key_log = [&](std::string_view l) { lines.emplace_back(l); };
  {
    auto d = testing::Dial(server->port(), PlainSpec(), config);
    ASSERT_TRUE(d.status.ok());
  }
  ASSERT_EQ(lines.size(), 4u);
  for (const char* label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET ", "SERVER_HANDSHAKE_TRAFFIC_SECRET ",
                            "CLIENT_TRAFFIC_SECRET_0 ", "SERVER_TRAFFIC_SECRET_0 "}) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(label, 0) == 0; }))
        << label;
  }
  // "<label> <64 hex random> <hex secret>"
  EXPECT_EQ(lines[0].size(), std::string("CLIENT_HANDSHAKE_TRAFFIC_SECRET ").size() + 64 + 1 + 64);
}

}  // namespace
}  // namespace tivane::platform::tls
