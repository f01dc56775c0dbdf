// Who ends a loop's threads: a loop let go of on its own thread is joined
// elsewhere before it is destroyed, and a client's loop ends with its
// connection. A conduit tells on which thread it was closed, and whether the
// loop thread had ended by then.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/quic/connection.h"
#include "platform/tls/root_store.h"
#include "tls/testutil/pki.h"

namespace tivane::platform::quic {
namespace {

using namespace std::chrono_literals;
namespace tt = tls::testing;

// Marks its thread's end, once a conduit has given it a flag.
struct EndMark {
  std::atomic<bool>* ended = nullptr;
  ~EndMark() {
    if (ended != nullptr) ended->store(true);
  }
};
thread_local EndMark end_mark;

// Datagrams over a loopback UDP socket. The first thread that sends is the
// loop's (the handshake's first packet).
class WatchedConduit final : public PacketConduit {
 public:
  WatchedConduit() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Address any = *Address::Parse("127.0.0.1", 0);
    EXPECT_EQ(bind(fd_, any.get(), any.length), 0);
    stop_ = eventfd(0, EFD_CLOEXEC);
  }
  ~WatchedConduit() override {
    close(fd_);
    close(stop_);
  }

  void Send(std::span<const uint8_t> d, const Address& to) override {
    std::call_once(first_, [this] {
      sender_ = std::this_thread::get_id();
      end_mark.ended = &sender_ended_;
    });
    (void)sendto(fd_, d.data(), d.size(), 0, to.get(), to.length);
  }

  Result<size_t> Receive(std::span<uint8_t> out, Address* from) override {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return Error(tls::Code::kClosed, "closed");
      from->length = sizeof from->storage;
      ssize_t n = recvfrom(fd_, out.data(), out.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from->storage), &from->length);
      if (n >= 0) return static_cast<size_t>(n);
    }
  }

  Address local() const override {
    Address a;
    a.length = sizeof a.storage;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a.storage), &a.length);
    return a;
  }

  void Close() override {
    closed_on_sender_ = std::this_thread::get_id() == sender_;
    sender_ended_at_close_ = sender_ended_.load();
    closed_ = true;
    uint64_t one = 1;
    (void)write(stop_, &one, sizeof one);
  }

  template <class Flag>
  static bool Within(const Flag& f, std::chrono::milliseconds d) {
    for (auto end = Clock::now() + d; !f.load(); std::this_thread::sleep_for(5ms))
      if (Clock::now() > end) return false;
    return true;
  }
  bool WaitClosed() const { return Within(closed_, 10s); }
  bool WaitSenderEnded() const { return Within(sender_ended_, 10s); }
  bool closed_on_sender() const { return closed_on_sender_; }
  bool sender_ended_at_close() const { return sender_ended_at_close_; }

 private:
  int fd_ = -1, stop_ = -1;
  std::once_flag first_;
  std::thread::id sender_;
  std::atomic<bool> sender_ended_{false}, closed_{false};
  std::atomic<bool> closed_on_sender_{false}, sender_ended_at_close_{false};
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::shared_ptr<tls::ServerConfig> ServerTls(const tt::TestPki& pki) {
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->alpn = {"h3"};
  cfg->certificate = *tls::LoadServerCertificate(Slurp(pki.cert_path), Slurp(pki.key_path));
  return cfg;
}

ClientOptions ClientOf(const tt::TestPki& pki, const Address& server) {
  ClientOptions o;
  o.remote = server;
  o.server_name = "localhost";
  o.alpn = {"h3"};
  o.verify.roots = *tls::RootStore::FromPem(pki.ca_pem);
  o.handshake_timeout = 5000ms;
  return o;
}

// A server on loopback whose every request gets 204.
Result<std::unique_ptr<Listener>> Answering204(const tt::TestPki& pki) {
  ServerOptions so;
  so.local = *Address::Parse("127.0.0.1", 0);
  so.tls = ServerTls(pki);
  so.http3 = [](Connection&, const HttpRequest&) { return HttpResponse{204, {}, {}}; };
  return Listener::Listen(so);
}

HttpRequest Get() {
  HttpRequest r;
  r.authority = "localhost";
  return r;
}

// A server's handler runs on the loop thread; when it lets go of the
// listener there, the loop is stopped and destroyed elsewhere, after its
// thread has ended.
TEST(QuicLifetime, AListenerLetGoOfInItsHandlerIsJoinedOffTheLoopThread) {
  const struct {
    const char* name;
    bool destroy;  // destroyed rather than closed
  } cases[] = {{"closed", false}, {"destroyed", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    tt::TestPki pki;
    auto conduit = std::make_shared<WatchedConduit>();
    std::mutex mu;
    std::unique_ptr<Listener> listener;
    std::atomic<bool> handled{false};
    ServerOptions so;
    so.tls = ServerTls(pki);
    so.conduit = conduit;
    so.http3_later = [&](Connection&, const HttpRequest&, std::shared_ptr<Http3Responder> w) {
      (void)w->Respond({200, {}, {}});
      std::unique_ptr<Listener> gone;
      {
        std::lock_guard lk(mu);
        if (k.destroy) gone = std::move(listener);
        if (listener) listener->Close();
      }
      gone.reset();
      handled = true;
    };
    auto l = Listener::Listen(so);
    ASSERT_TRUE(l.ok()) << l.err().message();
    {
      std::lock_guard lk(mu);
      listener = std::move(*l);
    }
    auto c = Dial(ClientOf(pki, conduit->local()));
    ASSERT_TRUE(c.ok()) << c.err().message();
    (void)(*c)->Http3Request(Get(), Clock::now() + 5s);
    ASSERT_TRUE(conduit->WaitClosed());
    EXPECT_TRUE(handled);
    EXPECT_FALSE(conduit->closed_on_sender());
    EXPECT_TRUE(conduit->sender_ended_at_close());
    std::lock_guard lk(mu);
    listener.reset();
  }
}

// A client's loop serves its one connection: once that is closed the loop
// thread ends, while its owner still holds the connection, and the owner's
// release joins it.
TEST(QuicLifetime, AClientsLoopEndsWithItsConnection) {
  tt::TestPki pki;
  auto l = Answering204(pki);
  ASSERT_TRUE(l.ok()) << l.err().message();
  auto conduit = std::make_shared<WatchedConduit>();
  ClientOptions o = ClientOf(pki, (*l)->local());
  o.conduit = conduit;
  auto c = Dial(o);
  ASSERT_TRUE(c.ok()) << c.err().message();
  auto answer = (*c)->Http3Request(Get(), Clock::now() + 5s);
  ASSERT_TRUE(answer.ok()) << answer.err().message();
  EXPECT_EQ(answer->status, 204);
  (*c)->Close(0, "done");
  EXPECT_TRUE(conduit->WaitSenderEnded());
  EXPECT_TRUE((*c)->closed());
  auto again = (*c)->Http3Request(Get(), Clock::now() + 1s);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.err().message(), "the connection is closed");
  c->reset();
  ASSERT_TRUE(conduit->WaitClosed());
  EXPECT_FALSE(conduit->closed_on_sender());
  EXPECT_TRUE(conduit->sender_ended_at_close());
}

// A server's connection outlives its listener, and the loop goes with it
// on a thread made after the loop thread was joined: one that may well be
// given the loop thread's id.
TEST(QuicLifetime, ALoopOutlivingItsThreadIsDestroyedOnAnyOtherThread) {
  tt::TestPki pki;
  auto l = Answering204(pki);
  ASSERT_TRUE(l.ok()) << l.err().message();
  auto c = Dial(ClientOf(pki, (*l)->local()));
  ASSERT_TRUE(c.ok()) << c.err().message();
  auto accepted = (*l)->Accept(Clock::now() + 5s);
  ASSERT_TRUE(accepted.ok()) << accepted.err().message();
  l->reset();
  EXPECT_TRUE((*accepted)->closed());
  for (int i = 0; i < 4; ++i) std::thread([] {}).join();
  std::thread([last = std::move(*accepted)]() mutable { last.reset(); }).join();
}

}  // namespace
}  // namespace tivane::platform::quic
