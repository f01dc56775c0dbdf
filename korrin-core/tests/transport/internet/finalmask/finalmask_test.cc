// The chaining rules of final masks over test masks (no kind ships), then
// TCP and UDP through a chain on the transports' real sockets.

#include "transport/internet/finalmask/finalmask.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>

#include "testutil/log_capture.h"
#include "testutil/udp_masks.h"
#include "transport/internet/config.h"
#include "transport/internet/stream_masks.h"
#include "transport/internet/tcp/tcp.h"
#include "transport/internet/test_util.h"
#include "transport/internet/udp/hub.h"
#include "transport/internet/udp/udp.h"

namespace korrin::transport::internet::finalmask {
namespace {

using namespace std::chrono_literals;

// The span borrows the string's memory. A call such as Write(Bytes("p")) works because the
// temporary string lives until the full expression ends, but a span kept in a variable would
// dangle.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string Text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// A raw connection that records its closing.
struct RawConn final : net::Conn {
  io::IOResult Read(std::span<std::uint8_t>) override { return {0, io::ErrEOF()}; }
  io::IOResult Write(std::span<const std::uint8_t> p) override { return {p.size(), nullptr}; }
  error Close() override {
    closed = true;
    return nullptr;
  }
  net::SocketAddr LocalAddr() const override { return {}; }
  net::SocketAddr RemoteAddr() const override { return {}; }
  error SetDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetReadDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetWriteDeadline(common::clock::TimePoint) override { return nullptr; }
  std::string name = "raw";
  // Lets a test see that a chain closed the raw connection after a mask above it had failed.
  bool closed = false;
};

// A masked stream: bytes go out as x*mul+add and come back inverted, so
// two sides agree only when they stack the masks the same way.
class MaskedConn final : public net::Conn, public TcpMaskConn {
 public:
  // Finds the multiplier that undoes mul modulo 256 by trying the odd numbers. An inverse exists
  // just for odd mul: for 3 it is 171, as 3 * 171 = 513 = 2 * 256 + 1, and for 5 it is 205. An
  // even mul would leave inv_ at 1 and Read could not restore the bytes.
  MaskedConn(std::string name, std::shared_ptr<net::Conn> inner, std::uint8_t mul, std::uint8_t add, bool splice)
      : name_(std::move(name)), inner_(std::move(inner)), mul_(mul), add_(add), splice_(splice) {
    for (int i = 1; i < 256; i += 2) {
      if (static_cast<std::uint8_t>(i * mul) == 1) inv_ = static_cast<std::uint8_t>(i);
    }
  }
  io::IOResult Read(std::span<std::uint8_t> p) override {
    io::IOResult r = inner_->Read(p);
    // Undoes Write in reverse order, first the addition and then the multiplication. With mul 3
    // and add 7, 'h' (104) goes out as 319 mod 256 = 63 and comes back as (63 - 7) * 171 mod 256 =
    // 104. Just the r.n bytes that arrived are changed.
    for (size_t i = 0; i < r.n; ++i) p[i] = static_cast<std::uint8_t>((p[i] - add_) * inv_);
    return r;
  }
  io::IOResult Write(std::span<const std::uint8_t> p) override {
    // The caller's bytes are const, so the mask works on a copy. The length stays the same, so the
    // count from the inner connection is also right for the caller.
    std::vector<std::uint8_t> out(p.begin(), p.end());
    for (auto& b : out) b = static_cast<std::uint8_t>(b * mul_ + add_);
    return inner_->Write(out);
  }
  error Close() override { return inner_->Close(); }
  net::SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  error SetDeadline(common::clock::TimePoint t) override { return inner_->SetDeadline(t); }
  error SetReadDeadline(common::clock::TimePoint t) override { return inner_->SetReadDeadline(t); }
  error SetWriteDeadline(common::clock::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  // Gives the next layer down, which may itself be masked, and not the bottom of the stack.
  // Describe and the unwrapping test both walk the layers through it.
  std::shared_ptr<net::Conn> RawConn() const override { return inner_; }
  bool Splice() const override { return splice_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<net::Conn> inner_;
  std::uint8_t mul_, add_, inv_ = 1;
  bool splice_;
};

// "A(B(raw))" for a stack of masked connections.
std::string Describe(const std::shared_ptr<net::Conn>& c) {
  // Recurses from the outermost layer inwards, so the text reads in the order a written byte
  // passes the masks. A connection that is neither of the two test types, such as a real socket,
  // ends the text with "?".
  if (auto* m = dynamic_cast<MaskedConn*>(c.get())) return m->name() + "(" + Describe(m->RawConn()) + ")";
  if (auto* r = dynamic_cast<RawConn*>(c.get())) return r->name;
  return "?";
}

// The ordinary stream mask, which adds one MaskedConn layer over the connection it is given. With
// the default mul 1 and add 0 the bytes pass unchanged, which is enough for tests that look at the
// layering alone.
class StreamMask : public TCPMask {
 public:
  StreamMask(std::string name, std::uint8_t mul = 1, std::uint8_t add = 0, bool fails = false)
      : name_(std::move(name)), mul_(mul), add_(add), fails_(fails) {}
  Result<std::shared_ptr<net::Conn>> WrapConnClient(std::shared_ptr<net::Conn> c, const net::Destination&,
                                                    const Dialer&) override {
    return Wrap(std::move(c));
  }
  Result<std::shared_ptr<net::Conn>> WrapConnServer(std::shared_ptr<net::Conn> c) override { return Wrap(std::move(c)); }

 protected:
  // Client and server wrap through the same code, so equal mask lists give equal stacks at both
  // ends. A refusal does not close the connection it was given; closing is left to the chain, and
  // the tests check that it happens.
  Result<std::shared_ptr<net::Conn>> Wrap(std::shared_ptr<net::Conn> c) {
    if (fails_) return error(MakeError(name_ + " refuses"));
    return std::shared_ptr<net::Conn>(std::make_shared<MaskedConn>(name_, std::move(c), mul_, add_, true));
  }
  std::string name_;
  std::uint8_t mul_, add_;
  bool fails_;
};

// Opens its own connection through the chain's dialer.
class DialingMask final : public StreamMask, public HandleDial {
 public:
  DialingMask() : StreamMask("D") {}
  Result<std::shared_ptr<net::Conn>> WrapConnClient(std::shared_ptr<net::Conn> c, const net::Destination& d,
                                                    const Dialer& dialer) override {
    // Records whether the chain passed in a connection of its own. The mask ignores that
    // connection and wraps the one it gets from the dialer.
    got_conn = c != nullptr;
    auto own = dialer.DialTCP(d);
    if (!own.ok()) return own.err();
    return Wrap(*own);
  }
  // Starts as true, so a false value later proves that the wrap really ran and was given null.
  bool got_conn = true;
};

// Wraps the listening socket; its listener tells its layering.
class ListenerMask final : public StreamMask, public ListenMask {
 public:
  explicit ListenerMask(bool fails = false) : StreamMask("L"), listen_fails_(fails) {}
  Result<std::shared_ptr<StreamListener>> Listen(std::shared_ptr<StreamListener> below) override {
    if (listen_fails_) return error(MakeError("L cannot listen"));
    // Keeps the listener it received and returns the same one. The mask thus adds no layer to
    // accepted connections, and a test can compare what lay below it with the raw listener.
    wrapped = below;
    return below;
  }
  std::shared_ptr<StreamListener> wrapped;
  bool listen_fails_;
};

struct FakeListener final : StreamListener {
  Result<std::shared_ptr<net::Conn>> Accept() override { return std::shared_ptr<net::Conn>(last = std::make_shared<RawConn>()); }
  error Close() override {
    closed = true;
    return nullptr;
  }
  net::SocketAddr Addr() const override { return {}; }
  // The newest accepted connection stays reachable here, so a test can check that it was closed
  // even when Accept gave the caller an error.
  std::shared_ptr<RawConn> last;
  bool closed = false;
};

// Raw operations that hand out recorded fakes.
struct FakeSockets {
  // Stays null until a raw dial succeeds, which is why the tests check it before reading its
  // closed flag.
  std::shared_ptr<RawConn> dialed;
  std::shared_ptr<FakeListener> listener = std::make_shared<FakeListener>();
  int tcp_dials = 0;
  // When set, both the raw dial and the raw listen return this error. A failed dial is still
  // counted in tcp_dials.
  error fail;
  // The lambdas capture this object, so it must live as long as the mask built from the returned
  // operations.
  MaskSockets Make() {
    MaskSockets m;
    m.dialTCP = [this](const Context&, const net::Destination&) -> Result<std::shared_ptr<net::Conn>> {
      ++tcp_dials;
      if (fail) return fail;
      return std::shared_ptr<net::Conn>(dialed = std::make_shared<RawConn>());
    };
    m.listen = [this](const Context&, const net::SocketAddr&) -> Result<std::shared_ptr<StreamListener>> {
      if (fail) return fail;
      return std::shared_ptr<StreamListener>(listener);
    };
    return m;
  }
};

// The UDP tests dial it too. Their fake sockets ignore the destination, so its TCP kind does not
// matter there.
const net::Destination kDest{net::LoopbackIPv4(), net::Port(9), net::TCP};

// Wrapping runs from the last configured mask to the first. With {A, B}, B wraps the raw
// connection and A wraps the result. With {A, F, B}, B has already wrapped when F refuses, and the
// close reaches the raw connection through B's layer.
TEST(FinalMaskTest, TcpDialChains) {
  auto A = std::make_shared<StreamMask>("A");
  auto B = std::make_shared<StreamMask>("B");
  auto D = std::make_shared<DialingMask>();
  auto F = std::make_shared<StreamMask>("F", 1, 0, true);
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<TCPMask>> configured;
    const char* want;  // layering, or the error
    // Zero for the misplaced dialing mask, since the order is refused before a socket is opened.
    // The index 1 in its error fits a count from the socket end: in {D, A}, A is 0 and D is 1. The
    // message also holds the full type name, so renaming or moving DialingMask changes the
    // expected text.
    int raw_dials;
    bool raw_closed;
  } cases[] = {
      {"no masks: the raw dial", {}, "raw", 1, false},
      {"the first configured is the outermost", {A, B}, "A(B(raw))", 1, false},
      {"a dialing mask configured last opens its own", {A, D}, "A(D(raw))", 1, false},
      {"a dialing mask elsewhere",
       {D, A},
       "transport/internet/finalmask: incorrect index: 1 "
       "korrin::transport::internet::finalmask::(anonymous namespace)::DialingMask",
       0,
       false},
      {"a failing wrap closes what was built", {A, F, B}, "F refuses", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSockets s;
    auto fm = NewFinalMask(c.configured, {}, s.Make());
    auto got = fm->DialTCP(Context(), kDest);
    // One column serves both outcomes, so an unexpected error shows its text in the failure
    // message in place of the layering.
    EXPECT_EQ(got.ok() ? Describe(*got) : got.err()->Error(), c.want);
    EXPECT_EQ(s.tcp_dials, c.raw_dials);
    EXPECT_EQ(s.dialed && s.dialed->closed, c.raw_closed);
  }
  EXPECT_FALSE(D->got_conn);  // the dialing mask was given no raw connection

  FakeSockets failing;
  failing.fail = MakeError("connection refused");
  auto r = NewFinalMask({A}, {}, failing.Make())->DialTCP(Context(), kDest);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err(), failing.fail);  // unchanged
}

TEST(FinalMaskTest, TcpListenChainsAndAccept) {
  auto A = std::make_shared<StreamMask>("A");
  auto B = std::make_shared<StreamMask>("B");
  struct Case {
    const char* what;
    // A function rather than a list, because each round needs a fresh ListenerMask whose wrapped
    // field is still null.
    std::function<std::vector<std::shared_ptr<TCPMask>>(std::shared_ptr<ListenerMask>)> configured;
    const char* accepted;
    bool below_is_raw;  // the listener mask got the raw listener
  } cases[] = {
      {"accepted connections wrap as dialed ones", [&](auto) { return std::vector<std::shared_ptr<TCPMask>>{A, B}; },
       "A(B(raw))", false},
      {"a listener mask alone takes the raw listener",
       [&](auto L) { return std::vector<std::shared_ptr<TCPMask>>{L}; }, "raw", true},
      {"masks inside a listener mask wrap below it, the others above",
       [&](auto L) { return std::vector<std::shared_ptr<TCPMask>>{A, L, B}; }, "A(B(raw))", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSockets s;
    auto L = std::make_shared<ListenerMask>();
    auto l = NewFinalMask(c.configured(L), {}, s.Make())->Listen(Context(), {});
    ASSERT_TRUE(l.ok()) << l.err()->Error();
    // The first case does not configure L, so there is nothing to compare. In {A, L, B}, L
    // receives a listener that already applies B, hence not the raw one, and A is applied above
    // it.
    if (L->wrapped) {
      EXPECT_EQ(L->wrapped == s.listener, c.below_is_raw);
    }
    auto conn = (*l)->Accept();
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(Describe(*conn), c.accepted);
  }

  FakeSockets s;
  auto bad = std::make_shared<ListenerMask>(true);
  // A is the inner mask and is layered over the raw listener before L fails. The chain then has to
  // close what it had opened, or the listening socket would leak.
  auto failed = NewFinalMask({bad, A}, {}, s.Make())->Listen(Context(), {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.err()->Error(), "L cannot listen");
  EXPECT_TRUE(s.listener->closed);

  FakeSockets t;
  // A mask that just wraps connections has no part in listening, so Listen succeeds and the
  // refusal shows up at Accept. The accepted connection must be closed then, as the caller never
  // receives it.
  auto refusing = NewFinalMask({std::make_shared<StreamMask>("F", 1, 0, true)}, {}, t.Make())->Listen(Context(), {});
  ASSERT_TRUE(refusing.ok());
  auto accepted = (*refusing)->Accept();
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.err()->Error(), "F refuses");
  EXPECT_TRUE(t.listener->last->closed);
}

// The first chain stops at B itself, because B refuses splicing and its transformation must stay
// in the path. When both layers allow it the raw connection comes out, and a connection without
// masks is returned as it is.
TEST(FinalMaskTest, UnwrapStopsAtTheFirstLayerThatRefusesSplicing) {
  auto raw = std::make_shared<RawConn>();
  auto inner_no = std::make_shared<MaskedConn>("B", raw, 1, 0, false);
  auto outer = std::make_shared<MaskedConn>("A", inner_no, 1, 0, true);
  EXPECT_EQ(UnwrapTcpMask(outer), inner_no);
  auto all = std::make_shared<MaskedConn>("A", std::make_shared<MaskedConn>("B", raw, 1, 0, true), 1, 0, true);
  EXPECT_EQ(UnwrapTcpMask(all), raw);
  EXPECT_EQ(UnwrapTcpMask(raw), raw);
}

using testutil::DialingXorMask;
using testutil::HeaderMask;
using testutil::RecordingPacketConn;
using testutil::XorMask;

// Applying the same key twice restores the text. The string is taken by value, so the caller's
// copy is untouched.
std::string Xor(std::string s, std::uint8_t key) {
  for (char& ch : s) ch = static_cast<char>(ch ^ key);
  return s;
}

struct FakeUDP {
  std::shared_ptr<RecordingPacketConn> raw = std::make_shared<RecordingPacketConn>();
  // Counts raw dials and raw packet listens together, so zero means that the chain opened no
  // socket by either way.
  int dials = 0;
  MaskSockets Make() {
    MaskSockets m;
    m.dialUDP = [this](const Context&, const net::Destination&)
        -> Result<std::pair<std::shared_ptr<net::PacketConn>, net::SocketAddr>> {
      ++dials;
      return std::pair{std::shared_ptr<net::PacketConn>(raw),
                       net::IPSocketAddr(net::SocketAddr::Kind::UDP, net::LoopbackIPv4().IPView(), 53)};
    };
    m.listenPacket = [this](const Context&, const net::SocketAddr&) -> Result<std::shared_ptr<net::PacketConn>> {
      ++dials;
      return std::shared_ptr<net::PacketConn>(raw);
    };
    return m;
  }
};

// A mask nearer the socket acts later on a written datagram, so its header lands further forward.
// For {H1, H2, X, H3} the payload "p" becomes "221p", X changes all four bytes, and H3 puts its
// plain "3" in front.
TEST(FinalMaskTest, UdpHeaderRunsAndTheirWireLayout) {
  auto H1 = std::make_shared<HeaderMask>('1', 1);
  auto H2 = std::make_shared<HeaderMask>('2', 2);
  auto H3 = std::make_shared<HeaderMask>('3', 1);
  auto X = std::make_shared<XorMask>(0x20);
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<UDPMask>> configured;
    std::string wire;  // what the socket gets for "p"
  } cases[] = {
      {"no masks", {}, "p"},
      {"one run: the mask next to the socket leads the datagram", {H1, H2}, "221p"},
      {"an ordinary mask splits the runs", {H1, X, H2}, "22" + Xor("1p", 0x20)},
      {"headers outside and inside", {H1, H2, X, H3}, "3" + Xor("221p", 0x20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The layout has to be the same whether the chain listens or dials, so each case runs both
    // ways on fresh sockets.
    for (bool listen : {false, true}) {
      FakeUDP s;
      auto fm = NewFinalMask({}, c.configured, s.Make());
      std::shared_ptr<net::PacketConn> pc;
      if (listen) {
        auto l = fm->ListenPacket(Context(), {});
        ASSERT_TRUE(l.ok()) << l.err()->Error();
        pc = *l;
        ASSERT_EQ(pc->WriteTo(Bytes("p"), s.raw->from).n, 1u);
      } else {
        auto d = fm->DialUDP(Context(), kDest);
        ASSERT_TRUE(d.ok()) << d.err()->Error();
        // The port is 53 from the fake's dial result, not 9 from kDest, which shows that the peer
        // address comes from the raw dial.
        EXPECT_EQ((*d)->RemoteAddr().String(), "127.0.0.1:53");
        // The count is that of the payload. Header bytes added on the way are not reported to the
        // caller.
        ASSERT_EQ((*d)->Write(Bytes("p")).n, 1u);
      }
      // Comparing the whole vector also checks that one write makes exactly one datagram, with
      // headers and payload together.
      ASSERT_EQ(s.raw->written, std::vector<std::string>{c.wire});
      // The same bytes read back through the chain.
      s.raw->queue = {c.wire};
      std::uint8_t buf[8192];
      if (listen) {
        net::ReadFromResult r = pc->ReadFrom(buf);
        ASSERT_EQ(r.err, nullptr);
        EXPECT_EQ(Text({buf, r.n}), "p");
      }
    }
  }
}

TEST(FinalMaskTest, UdpDialingMasksAndDrops) {
  auto D = std::make_shared<DialingXorMask>();
  auto X = std::make_shared<XorMask>(1);
  {
    FakeUDP s;
    // D is configured last, next to the socket, so it opens its own connection and X wraps that.
    // The raw operations stay unused for dialing and for listening.
    auto d = NewFinalMask({}, {X, D}, s.Make())->DialUDP(Context(), kDest);
    ASSERT_TRUE(d.ok()) << d.err()->Error();
    EXPECT_EQ(s.dials, 0);
    EXPECT_FALSE(D->got_conn);
    EXPECT_EQ((*d)->RemoteAddr().String(), "0.0.0.0:0");
    auto l = NewFinalMask({}, {X, D}, s.Make())->ListenPacket(Context(), {});
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(s.dials, 0);
    // In this order D would sit above X, so both DialUDP and ListenPacket refuse the chain.
    auto d2 = NewFinalMask({}, {D, X}, s.Make())->DialUDP(Context(), kDest);
    ASSERT_FALSE(d2.ok());
    EXPECT_EQ(d2.err()->Error().rfind("transport/internet/finalmask: incorrect index: 1 ", 0), 0u) << d2.err()->Error();
    EXPECT_NE(d2.err()->Error().find("DialingXorMask"), std::string::npos);
    auto r = NewFinalMask({}, {D, X}, s.Make())->ListenPacket(Context(), {});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err()->Error().find("incorrect index: 1 "), std::string::npos);
  }

  // Too big for the header buffer: dropped with a line, reported as 0 bytes and no error.
  FakeUDP s;
  auto pc = NewFinalMask({}, {std::make_shared<HeaderMask>('h', 2)}, s.Make())->ListenPacket(Context(), {});
  ASSERT_TRUE(pc.ok());
  testutil::LogCapture log(common::log::Error);
  // The header takes 2 bytes. The first string fills the buffer exactly, (size - 2) + 2, and the
  // second is one byte too long, (size - 1) + 2 = size + 1.
  std::string fits(kHeaderBufferSize - 2, 'x'), over(kHeaderBufferSize - 1, 'x');
  io::IOResult big = (*pc)->WriteTo(Bytes(over), s.raw->from);
  EXPECT_EQ(big.n, 0u);
  EXPECT_EQ(big.err, nullptr);
  EXPECT_EQ((*pc)->WriteTo(Bytes(fits), s.raw->from).n, fits.size());
  // Just the datagram that fitted reached the socket; the oversized one left nothing there, not
  // even a truncated piece.
  ASSERT_EQ(s.raw->written.size(), 1u);
  EXPECT_EQ(s.raw->written[0].size(), kHeaderBufferSize);

  // Short and unheaded datagrams are dropped and the next one is read.
  s.raw->queue = {"h", "xxpayload", "hhpayload"};
  std::uint8_t small[16];  // shorter than the header buffer: read through a pooled one
  net::ReadFromResult r = (*pc)->ReadFrom(small);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(Text({small, r.n}), "payload");
  std::vector<std::string> lines = log.Lines();
  // One line for the oversized write and one for each dropped read, in that order. The write
  // reports the payload size, 4095, without the header, while the reads report the datagram as
  // received, 1 and 9 bytes.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[mask] drop packet to 127.0.0.1:4000 with size 4095"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[mask] drop packet from 127.0.0.1:4000 with size 1"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("[mask] drop packet from 127.0.0.1:4000 with size 9"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("no h header"), std::string::npos) << lines[2];
}

// The transports through a chain, on loopback sockets.
std::shared_ptr<MemoryStreamConfig> Masked(std::vector<std::shared_ptr<TCPMask>> tcp,
                                           std::vector<std::shared_ptr<UDPMask>> udp) {
  // Null gives the default settings. They are copied before the mask is set, so each call returns
  // settings of its own. The check is an EXPECT because a gtest ASSERT cannot be used in a
  // function that returns a value.
  auto s = ToMemoryStreamConfig(nullptr);
  EXPECT_TRUE(s.ok());
  auto out = std::make_shared<MemoryStreamConfig>(**s);
  out->FinalMask = NewFinalMask(std::move(tcp), std::move(udp), BindMaskSockets(nullptr));
  return out;
}

std::uint16_t FreeTcpPort() {
  // Listening makes the system pick a port. The listener is closed before the number is returned,
  // so that the test can bind the port itself.
  auto l = testing::LoopbackListener();
  std::uint16_t p = l->Addr().Port();
  (void)l->Close();
  return p;
}

TEST(FinalMaskTest, TcpTransportDialsAndListensThroughAChain) {
  // The numbers are chosen so that the order shows in the bytes. A over B sends x as 5(3x + 7) + 1
  // = 15x + 36, while B over A sends 3(5x + 1) + 7 = 15x + 10, both modulo 256. The two differ by
  // 26 for every byte, so no text survives a swapped order.
  auto A = std::make_shared<StreamMask>("A", 3, 7);
  auto B = std::make_shared<StreamMask>("B", 5, 1);
  auto settings = Masked({A, B}, {});
  struct Case {
    const char* what;
    std::shared_ptr<const MemoryStreamConfig> client;
    bool same;
  } cases[] = {
      {"both ends masked alike", settings, true},
      {"the masks in the other order", Masked({B, A}, {}), false},
      {"an unmasked client", Masked({}, {}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The handler fills this promise through a reference, so it belongs to the round, and the
    // round waits for the value before it ends.
    std::promise<std::string> got;
    std::uint16_t port = FreeTcpPort();
    auto l = tcp::ListenTCP(Context(), net::LoopbackIPv4(), net::Port(port), settings,
                            [&got](std::shared_ptr<net::Conn> conn) {
                              std::uint8_t buf[64];
                              io::IOResult r = conn->Read(buf);
                              got.set_value(Text({buf, r.n}));
                              (void)conn->Write(Bytes("back"));
                              (void)conn->Close();
                            });
    ASSERT_TRUE(l.ok()) << l.err()->Error();
    auto conn = tcp::Dial(Context(), {net::LoopbackIPv4(), net::Port(port), net::TCP}, c.client);
    ASSERT_TRUE(conn.ok()) << conn.err()->Error();
    if (c.same) {
      // Only the mask layers are compared, as the bottom of the stack is a real socket connection
      // without a test name.
      EXPECT_EQ(Describe(*conn).substr(0, 4), "A(B(");
    }
    ASSERT_EQ((*conn)->Write(Bytes("hello")).err, nullptr);
    auto fut = got.get_future();
    // The limit turns a handler that never ran into a failure instead of a hang.
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    // Differing masks do not break the connection. The bytes still arrive, but decode to another
    // text, so a mismatch is seen in the content and not as an error.
    EXPECT_EQ(fut.get() == "hello", c.same);
    std::uint8_t buf[16];
    io::IOResult r = (*conn)->Read(buf);
    // Checks the opposite direction: the server masks "back" with its own stack, and the client
    // reads it correctly just when its stack is the same.
    EXPECT_EQ(Text({buf, r.n}) == "back", c.same);
    (void)(*conn)->Close();
    (void)(*l)->Close();
  }
}

TEST(FinalMaskTest, UdpTransportDialsAndListensThroughAChain) {
  // "ping" gets the header "1", is XORed with 0x33 as "1ping", and leaves behind a plain "222".
  // The hub has the same settings and undoes these steps from the socket inwards.
  auto settings = Masked({}, {std::make_shared<HeaderMask>('1', 1), std::make_shared<XorMask>(0x33),
                              std::make_shared<HeaderMask>('2', 3)});
  // Port 0 lets the system choose, so the client's destination is built from the address the hub
  // reports.
  auto hub = udp::ListenUDP(Context(), net::LoopbackIPv4(), net::Port(0), settings);
  ASSERT_TRUE(hub.ok()) << hub.err()->Error();
  net::Destination to{net::LoopbackIPv4(), net::Port((*hub)->Addr().Port()), net::UDP};
  auto conn = udp::Dial(Context(), to, settings);
  ASSERT_TRUE(conn.ok()) << conn.err()->Error();
  ASSERT_EQ((*conn)->Write(Bytes("ping")).err, nullptr);
  std::optional<udp::Packet> p = (*hub)->Receive().Recv();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Payload->String(), "ping");
  // The reply goes to the source the hub saw on the datagram, the client's own socket address, and
  // passes the chain in the other direction.
  auto n = (*hub)->WriteTo(Bytes("pong"), p->Source);
  ASSERT_TRUE(n.ok()) << n.err()->Error();
  std::uint8_t buf[64];
  io::IOResult r = (*conn)->Read(buf);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(Text({buf, r.n}), "pong");
  (void)(*conn)->Close();
  (void)(*hub)->Close();
}

}  // namespace
}  // namespace korrin::transport::internet::finalmask
