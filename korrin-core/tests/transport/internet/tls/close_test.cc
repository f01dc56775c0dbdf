// Close against a peer that never takes the close-notify alert: the timer
// only shuts the socket down; the descriptor is closed by the closing
// thread, once, and nothing is left open afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "tls_test_util.h"
#include "transport/internet/test_util.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/uconn.h"

namespace korrin::transport::internet::tls {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Passes every call through and records who closed the connection. With
// raw access hidden, a shutdown must fall back on the deadline.
class RecordingConn final : public common::net::Conn, public HasRawConn {
 public:
  RecordingConn(std::shared_ptr<common::net::Conn> inner, bool raw) : inner_(std::move(inner)), raw_(raw) {}
  io::IOResult Read(std::span<std::uint8_t> p) override { return inner_->Read(p); }
  io::IOResult Write(std::span<const std::uint8_t> p) override { return inner_->Write(p); }
  error Close() override {
    std::lock_guard<std::mutex> lock(mu);
    ++closes;
    closer = std::this_thread::get_id();
    return inner_->Close();
  }
  common::net::SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  common::net::SocketAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  error SetDeadline(common::clock::TimePoint t) override { return inner_->SetDeadline(t); }
  error SetReadDeadline(common::clock::TimePoint t) override { return inner_->SetReadDeadline(t); }
  error SetWriteDeadline(common::clock::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  RawConn& SyscallConn() override {
    static FdRawConn none(-1);
    return raw_ ? *SyscallConnOf(*inner_) : none;
  }

  std::mutex mu;
  int closes = 0;
  std::thread::id closer;

 private:
  std::shared_ptr<common::net::Conn> inner_;
  bool raw_;
};

Config ServingConfig(const pt::TestPki& pki) {
  Config served;
  Certificate* cert = served.add_certificate();
  cert->set_certificate(pt::CertPem(pki.leaf.get()));
  cert->set_key(pt::KeyPem(pki.leaf_key.get()));
  return served;
}

struct Endpoints {
  std::shared_ptr<common::net::Conn> client;  // UConn or Conn
  std::function<error()> handshake;
};

Endpoints MakeClient(bool fingerprinted, std::shared_ptr<common::net::Conn> raw, const TLSConfig& cfg) {
  if (fingerprinted) {
    auto u = UClient(std::move(raw), cfg, *GetFingerprint(""));
    EXPECT_TRUE(u.ok());
    std::shared_ptr<UConn> c = *u;
    return {c, [c] { return c->Handshake(); }};
  }
  auto p = Client(std::move(raw), std::make_shared<TLSConfig>(cfg));
  EXPECT_TRUE(p.ok());
  std::shared_ptr<Conn> c = *p;
  return {c, [c] { return c->Handshake(); }};
}

TEST(CloseNotifyTest, StuckPeerIsShutDownByTheTimerAndClosedByTheCloser) {
  pt::TestPki pki;
  auto server_cfg = GetTLSConfig(ServingConfig(pki));
  ASSERT_TRUE(server_cfg.ok()) << server_cfg.err()->Error();
  auto client_cfg = GetTLSConfig(TrustingConfig(pki));
  ASSERT_TRUE(client_cfg.ok());

  for (bool fingerprinted : {true, false}) {
    for (bool raw : {true, false}) {
      SCOPED_TRACE(std::string(fingerprinted ? "UConn" : "Conn") + (raw ? ", shutdown(2)" : ", deadline"));
      const int fds_before = internet::testing::OpenFds();
      {
        auto [a, b] = Pair();
        ASSERT_TRUE(a && b);
        auto server = Server(b, *server_cfg);
        ASSERT_TRUE(server.ok());
        std::promise<void> finish;
        std::thread peer([&, s = *server, done = finish.get_future()] {
          EXPECT_EQ(s->Handshake(), nullptr);
          done.wait();  // never reads: the client's sends pile up
          (void)s->Close();
        });
        auto recording = std::make_shared<RecordingConn>(a, raw);
        Endpoints c = MakeClient(fingerprinted, recording, **client_cfg);
        ASSERT_EQ(c.handshake(), nullptr);

        // Fill both socket buffers; a write deadline ends the filling.
        std::vector<std::uint8_t> chunk(64 << 10, 'x');
        ASSERT_EQ(c.client->SetWriteDeadline(std::chrono::steady_clock::now() + 500ms), nullptr);
        while (!c.client->Write(chunk).err) {
        }
        ASSERT_EQ(c.client->SetWriteDeadline({}), nullptr);

        std::promise<error> read_result;
        std::thread reader([&] {
          std::vector<std::uint8_t> buf(1024);
          read_result.set_value(c.client->Read(buf).err);
        });
        std::this_thread::sleep_for(50ms);  // the reader is waiting inside
        auto closed = std::async(std::launch::async, [&] { return std::make_pair(c.client->Close(), std::this_thread::get_id()); });
        ASSERT_EQ(closed.wait_for(10s), std::future_status::ready) << "Close hung on the stuck peer";
        auto [close_err, closing_thread] = closed.get();
        auto read_err = read_result.get_future();
        ASSERT_EQ(read_err.wait_for(10s), std::future_status::ready) << "the reader was not woken";
        EXPECT_NE(read_err.get(), nullptr);
        reader.join();
        {
          std::lock_guard<std::mutex> lock(recording->mu);
          EXPECT_EQ(recording->closes, 1);
          EXPECT_EQ(recording->closer, closing_thread);
        }
        EXPECT_EQ(c.client->Close(), common::net::ErrClosed());
        finish.set_value();
        peer.join();
      }
      EXPECT_EQ(internet::testing::OpenFds(), fds_before);
    }
  }
}

// The alert reaches a peer that reads; suppressed, the peer sees the stream
// end without one.
TEST(CloseNotifyTest, SuppressedCloseSendsNoAlert) {
  pt::TestPki pki;
  auto server_cfg = GetTLSConfig(ServingConfig(pki));
  auto client_cfg = GetTLSConfig(TrustingConfig(pki));
  ASSERT_TRUE(server_cfg.ok() && client_cfg.ok());
  for (bool fingerprinted : {true, false}) {
    for (bool suppress : {false, true}) {
      SCOPED_TRACE(std::string(fingerprinted ? "UConn" : "Conn") + (suppress ? " suppressed" : ""));
      auto [a, b] = Pair();
      auto server = Server(b, *server_cfg);
      ASSERT_TRUE(server.ok());
      std::promise<error> seen;
      std::thread peer([&, s = *server] {
        std::vector<std::uint8_t> buf(64);
        io::IOResult r = s->Read(buf);
        seen.set_value(r.err);
        (void)s->Close();
      });
      Endpoints c = MakeClient(fingerprinted, a, **client_cfg);
      ASSERT_EQ(c.handshake(), nullptr);
      if (suppress) {
        if (fingerprinted) {
          std::static_pointer_cast<UConn>(c.client)->SuppressCloseNotify();
        } else {
          std::static_pointer_cast<Conn>(c.client)->SuppressCloseNotify();
        }
      }
      (void)c.client->Close();
      error e = seen.get_future().get();
      peer.join();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(Is(e, io::ErrEOF()), !suppress) << e->Error();
    }
  }
}

// What the connection gives until it fails, and how it ended.
std::string ReadToEnd(common::net::Conn& c) {
  std::string got;
  std::vector<std::uint8_t> buf(64);
  for (;;) {
    io::IOResult r = c.Read(buf);
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err) return got + (Is(r.err, io::ErrEOF()) ? "|eof" : "|" + r.err->Error());
  }
}

// A half close ends one direction only: the peer reads a clean end of
// stream and may still answer, which this side still reads; the peer's own
// half close then ends the other direction the same way. The alert goes out
// even on a connection whose close is to send none (Vision suppresses it
// once the other direction left TLS), or the peer would read a cut.
TEST(CloseNotifyTest, CloseWriteEndsOneDirection) {
  pt::TestPki pki;
  auto server_cfg = GetTLSConfig(ServingConfig(pki));
  auto client_cfg = GetTLSConfig(TrustingConfig(pki));
  ASSERT_TRUE(server_cfg.ok() && client_cfg.ok());
  for (auto [fingerprinted, suppress] :
       {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    SCOPED_TRACE(std::string(fingerprinted ? "UConn" : "Conn") + (suppress ? " suppressed" : ""));
    auto [a, b] = Pair();
    auto server = Server(b, *server_cfg);
    ASSERT_TRUE(server.ok());
    std::promise<std::string> heard;
    std::thread peer([&, s = *server] {
      const std::string got = ReadToEnd(*s);
      const std::string answer = "answer";
      (void)s->Write({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
      (void)s->CloseWrite();
      heard.set_value(got);
    });
    Endpoints c = MakeClient(fingerprinted, a, **client_cfg);
    ASSERT_EQ(c.handshake(), nullptr);
    const std::string ask = "ask";
    ASSERT_EQ(c.client->Write({reinterpret_cast<const std::uint8_t*>(ask.data()), ask.size()}).err,
              nullptr);
    if (suppress) {
      if (fingerprinted) {
        std::static_pointer_cast<UConn>(c.client)->SuppressCloseNotify();
      } else {
        std::static_pointer_cast<Conn>(c.client)->SuppressCloseNotify();
      }
    }
    ASSERT_EQ(common::net::CloseWrite(c.client.get()), nullptr);
    EXPECT_EQ(heard.get_future().get(), "ask|eof");
    EXPECT_EQ(ReadToEnd(*c.client), "answer|eof");
    peer.join();
    (void)c.client->Close();
    (void)(*server)->Close();
  }
}

}  // namespace
}  // namespace korrin::transport::internet::tls

namespace korrin::transport::internet::tls {
namespace {

// Small buffers go out joined, in order, on both connection kinds; after
// Close a write fails and still takes the buffers.
TEST(WriteMultiBufferTest, JoinsInOrderAndFailsAfterClose) {
  pt::TestPki pki;
  auto server_cfg = GetTLSConfig(ServingConfig(pki));
  auto client_cfg = GetTLSConfig(TrustingConfig(pki));
  ASSERT_TRUE(server_cfg.ok() && client_cfg.ok());
  auto three = [] {
    common::buf::MultiBuffer mb;
    for (const char* part : {"ab", "cd", "ef"}) {
      common::buf::BufferPtr b = common::buf::New();
      (void)b->Write(Bytes(part));
      mb.push_back(std::move(b));
    }
    return mb;
  };
  for (bool fingerprinted : {true, false}) {
    SCOPED_TRACE(fingerprinted ? "UConn" : "Conn");
    auto [a, b] = Pair();
    auto server = Server(b, *server_cfg);
    ASSERT_TRUE(server.ok());
    std::promise<std::string> got;
    std::thread peer([&, s = *server] {
      got.set_value(ReadUpTo(*s, 6));
      (void)s->Close();
    });
    Endpoints c = MakeClient(fingerprinted, a, **client_cfg);
    ASSERT_EQ(c.handshake(), nullptr);
    auto write = [&](common::buf::MultiBuffer mb) {
      if (fingerprinted) return std::static_pointer_cast<UConn>(c.client)->WriteMultiBuffer(std::move(mb));
      return std::static_pointer_cast<Conn>(c.client)->WriteMultiBuffer(std::move(mb));
    };
    EXPECT_EQ(write(three()), nullptr);
    EXPECT_EQ(got.get_future().get(), "abcdef");
    peer.join();
    (void)c.client->Close();
    EXPECT_NE(write(three()), nullptr);
  }
}

}  // namespace
}  // namespace korrin::transport::internet::tls
