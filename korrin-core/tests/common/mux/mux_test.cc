/*
 * Checks the mux wire format and the session bookkeeping behind it. The frame tests compare
 * encoded metadata with literal bytes and then feed bytes to Unmarshal, so writer and parser are
 * held to the same layout. The writer test decodes its own output with Unmarshal, which makes it
 * depend on the frame tests passing. The session manager tests use no frames; they look at limits,
 * closing and replaced IDs, with CountingEnd standing in for the pipes so that interrupts can be
 * counted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/mux/frame.h"
#include "common/mux/session.h"
#include "common/net/address.h"
#include "testutil/buf_util.h"

namespace korrin::common::mux {
namespace {

// Builds a byte string from ints, so that a value above 127 needs no cast at the call. Bytes go in
// one by one, so zeros inside the list are kept, where a C string literal would end at the first.
std::string S(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

net::Destination Dest(net::Network n, std::uint16_t port) {
  const std::uint8_t ip[4] = {10, 1, 2, 3};
  return {net::IPAddress(ip), net::Port(port), n};
}

// The first two bytes hold the metadata length, high byte first, without counting themselves. ID,
// status and option take 4 bytes; network, port, address type and IPv4 address take 8 more, hence
// 12 for a plain New frame. A global ID adds 8 and gives 20, and so does an inbound source.
TEST(MuxFrame, GoldenMetadata) {
  auto udpTag = std::make_shared<const net::Destination>(Dest(net::UDP, 53));
  auto in = std::make_shared<session::Inbound>();
  in->Source = Dest(net::TCP, 1);
  struct Case {
    const char* name;
    FrameMetadata m;
    std::shared_ptr<const net::Destination> tag;
    std::string want;
  } cases[] = {
      {"new tcp", {Dest(net::TCP, 80), 1, 0, SessionStatus::New, {}, nullptr}, nullptr,
       S({0, 12, 0, 1, 1, 0, 1, 0, 80, 1, 10, 1, 2, 3})},
      {"end after error", {{}, 7, OptionError, SessionStatus::End, {}, nullptr}, nullptr,
       S({0, 4, 0, 7, 3, 2})},
      {"new udp carries the global id", {Dest(net::UDP, 53), 2, OptionData, SessionStatus::New,
       {1, 2, 3, 4, 5, 6, 7, 8}, nullptr}, udpTag,
       S({0, 20, 0, 2, 1, 1, 2, 0, 53, 1, 10, 1, 2, 3, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"keep carries the packet's destination", {{}, 2, OptionData, SessionStatus::Keep, {}, nullptr},
       udpTag, S({0, 12, 0, 2, 2, 1, 2, 0, 53, 1, 10, 1, 2, 3})},
      {"new with the inbound's source", {Dest(net::TCP, 80), 3, 0, SessionStatus::New, {}, in},
       nullptr, S({0, 20, 0, 3, 1, 0, 1, 0, 80, 1, 10, 1, 2, 3, 1, 0, 1, 1, 10, 1, 2, 3})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = buf::New();
    // The tag has to be on the buffer before WriteTo runs: the Keep row has an empty Target, and
    // its address bytes come from here.
    b->UDP = c.tag;
    ASSERT_EQ(c.m.WriteTo(*b), nullptr);
    EXPECT_EQ(b->String(), c.want);

    // What was written reads back.
    testutil::ChunkReader r(c.want, 3);
    // The flag tells the parser to look for a source after the target, so it is set just for the
    // row whose inbound was written.
    auto got = Unmarshal(r, c.m.Inbound != nullptr);
    ASSERT_TRUE(got.ok()) << got.err()->Error();
    EXPECT_EQ(got->SessionID, c.m.SessionID);
    EXPECT_EQ(got->Status, c.m.Status);
    // The Keep row's own Target is empty although its bytes carry the tag's destination, so
    // comparing it would prove nothing about the round trip.
    if (c.m.Status == SessionStatus::New) {
      EXPECT_EQ(got->Target.String(), c.m.Target.String());
    }
    // The ID is on the wire only for a New frame with a UDP tag; the untagged New row of length 12
    // has no room for one.
    if (c.tag && c.m.Status == SessionStatus::New) {
      EXPECT_EQ(got->GlobalID, c.m.GlobalID);
    }
  }
}

// The length limit is tried on both sides: {2, 1} is 2 * 256 + 1 = 513 and is refused, while {2,
// 0} is 512, made up of 4 header bytes and 508 zeros, and is accepted.
TEST(MuxFrame, ReadTable) {
  struct Case {
    const char* name;
    std::string in;
    bool sourceAndLocal;
    std::string wantErr;
    bool hasTarget;
  } cases[] = {
      {"metalen 513", S({2, 1}) + std::string(513, 0), false, "invalid metalen 513", false},
      {"metalen 512", S({2, 0, 0, 1, 2, 0}) + std::string(508, 0), false, "", false},
      {"too short", S({0, 3, 0, 1, 2}), false, "insufficient buffer: 3", false},
      {"keep of four bytes", S({0, 4, 0, 1, 2, 0}), false, "", false},
      {"keep with tcp byte has no target", S({0, 5, 0, 1, 2, 0, 1}), false, "", false},
      {"new too short for a target", S({0, 6, 0, 1, 1, 0, 1, 0}), false, "insufficient buffer: 6",
       false},
      {"unknown network", S({0, 12, 0, 1, 1, 0, 9, 0, 80, 1, 1, 2, 3, 4}), false,
       "unknown network type: 9", false},
      {"bad address type", S({0, 12, 0, 1, 1, 0, 1, 0, 80, 7, 1, 2, 3, 4}), false,
       "failed to parse address and port", false},
      {"bad source", S({0, 20, 0, 1, 1, 0, 1, 0, 80, 1, 1, 2, 3, 4, 5, 0, 1, 1, 9, 9, 9, 9}), true,
       "reading source: unknown network type: 5", true},
      {"new with nothing after the target", S({0, 12, 0, 1, 1, 0, 1, 0, 80, 1, 1, 2, 3, 4}), true,
       "", true},
      {"stream cut", S({0, 10, 0, 1}), false, "unexpected EOF", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ChunkReader r(c.in);
    auto got = Unmarshal(r, c.sourceAndLocal);
    // A failing row ends here, so its hasTarget value is not checked. The text is searched for,
    // not compared whole, which leaves room for context around it.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.err()->Error().find(c.wantErr), std::string::npos) << got.err()->Error();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err()->Error();
    EXPECT_EQ(!got->Target.Address.IsNone(), c.hasTarget);
    // Asking for source and local when the frame stops after the target is no error: Inbound is
    // still created, and both its networks stay Unknown.
    if (c.sourceAndLocal) {
      ASSERT_NE(got->Inbound, nullptr);
      EXPECT_EQ(got->Inbound->Source.Network, net::Unknown);
      EXPECT_EQ(got->Inbound->Local.Network, net::Unknown);
    }
  }
}

// 20000 bytes are cut as 8192 + 8192 + 3616, one write for each piece, and Close adds the End
// frame as the fourth.
TEST(MuxWriter, StreamCutAtBufferSize) {
  auto sink = std::make_shared<testutil::CollectWriter>();
  auto w = NewWriter(1, Dest(net::TCP, 80), sink, protocol::TransferType::Stream, {}, nullptr);
  ASSERT_EQ(w->WriteMultiBuffer(testutil::MakeBytes(20000)), nullptr);
  // Must come before Close, since the End frame that Close sends is what carries the error option.
  w->SetError();
  w->Close();
  EXPECT_EQ(sink->writes(), 4);
  // Read the frames back: New, Keep, Keep with 8192, 8192, 3616 bytes, then End.
  testutil::ChunkReader r(sink->got());
  std::vector<std::pair<SessionStatus, int>> frames;
  std::string data;
  for (;;) {
    auto m = Unmarshal(r, false);
    // Running out of input shows up as a failed parse and ends the loop. A frame broken in the
    // middle would end it too, and the comparison of the whole list below would catch that.
    if (!m.ok()) break;
    int n = 0;
    // A payload follows the metadata only when this option is set, behind a two-byte length: 32, 0
    // gives 32 << 8 | 0 = 8192. It has to be consumed here, or the next Unmarshal would take
    // payload for metadata.
    if (m->Option & OptionData) {
      std::uint8_t len[2];
      ASSERT_EQ(io::ReadFull(r, len).err, nullptr);
      n = len[0] << 8 | len[1];
      std::string d(static_cast<std::size_t>(n), 0);
      ASSERT_EQ(io::ReadFull(r, {reinterpret_cast<std::uint8_t*>(d.data()), d.size()}).err, nullptr);
      data += d;
    }
    // Compared for equality, not masked, so an End frame that also announced data would fail.
    if (m->Status == SessionStatus::End) {
      EXPECT_EQ(m->Option, OptionError);
    }
    frames.push_back({m->Status, n});
  }
  EXPECT_EQ(frames, (std::vector<std::pair<SessionStatus, int>>{{SessionStatus::New, 8192},
                                                                 {SessionStatus::Keep, 8192},
                                                                 {SessionStatus::Keep, 3616},
                                                                 {SessionStatus::End, 0}}));
  EXPECT_EQ(data, testutil::Pattern(20000));
}

// The length prefix is 32, 0 for 8192 and 32, 1 for 8193. The larger packet is present in full, so
// the refusal comes from the size and not from missing bytes.
TEST(MuxPacketReader, SizeBound) {
  for (int n : {8192, 8193}) {
    SCOPED_TRACE(n);
    auto r = NewPacketReader(std::make_shared<testutil::ChunkReader>(S({n >> 8, n & 0xff}) +
                                                                     std::string(n, 'p')),
                             Dest(net::UDP, 53));
    auto res = r->ReadMultiBuffer();
    if (n == 8192) {
      ASSERT_EQ(res.err, nullptr);
      ASSERT_EQ(res.mb.size(), 1u);
      EXPECT_EQ(res.mb[0]->Len(), 8192);
      ASSERT_NE(res.mb[0]->UDP, nullptr);
      // Input that stops between two packets reads as a plain end of file.
      EXPECT_EQ(r->ReadMultiBuffer().err, io::ErrEOF());
    } else {
      ASSERT_NE(res.err, nullptr);
      EXPECT_NE(res.err->Error().find("packet size too large: 8193"), std::string::npos);
    }
  }
}

// Counts interrupts, as a pipe end would take them.
struct CountingEnd final : buf::Reader, buf::Writer, Interruptible {
  buf::ReadResult ReadMultiBuffer() override { return {{}, io::ErrEOF()}; }
  error WriteMultiBuffer(buf::MultiBuffer) override { return nullptr; }
  // Counts instead of setting a flag, so that a second interrupt of the same end would show.
  void Interrupt() override { ++interrupts; }
  int interrupts = 0;
};

// A zero in either place of the strategy sets no limit. With {0, 128} the IDs run from 1 to 128
// and the next call gives null; with {8, 0} at most eight sessions are open at a time.
TEST(MuxSessionManager, AllocateLimits) {
  auto m = NewSessionManager();
  for (int i = 1; i <= 128; ++i) {
    auto s = m->Allocate({0, 128}, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ID, i);
  }
  EXPECT_EQ(m->Allocate({0, 128}, nullptr, nullptr), nullptr);

  auto c = NewSessionManager();
  std::vector<std::shared_ptr<Session>> open;
  for (int i = 0; i < 8; ++i) open.push_back(c->Allocate({8, 0}, nullptr, nullptr));
  EXPECT_EQ(c->Allocate({8, 0}, nullptr, nullptr), nullptr);
  // Closing one of the eight frees its place, so the limit counts open sessions and not those
  // handed out so far.
  open[3]->Close(false);
  EXPECT_TRUE(open[3]->done->Done());
  EXPECT_NE(c->Allocate({8, 0}, nullptr, nullptr), nullptr);
}

TEST(MuxSessionManager, IdleAndClose) {
  auto m = NewSessionManager();
  auto end = std::make_shared<CountingEnd>();
  auto a = m->Allocate({}, end, end);
  auto b = m->Allocate({}, end, end);
  // Two sessions are still open, so the manager refuses to close even though the second argument
  // matches the two allocated.
  EXPECT_FALSE(m->CloseIfNoSessionAndIdle(0, 2));
  m->Close();
  EXPECT_EQ(end->interrupts, 4);  // input and output of each, once
  EXPECT_EQ(m->Size(), 0u);
  EXPECT_TRUE(a->Closed() && b->Closed());
  // The manager has closed this session already; closing it again must leave the count at 4.
  a->Close(false);
  EXPECT_EQ(end->interrupts, 4);
  EXPECT_FALSE(m->Add(std::make_shared<Session>()));

  auto idle = NewSessionManager();
  auto s = idle->Allocate({}, nullptr, nullptr);
  // Now no session is open but one has been allocated. The pair to pass is therefore 0 and 1; the
  // stale pair 0 and 0 is refused first.
  s->Close(false);
  EXPECT_FALSE(idle->CloseIfNoSessionAndIdle(0, 0));  // a session came since
  EXPECT_TRUE(idle->CloseIfNoSessionAndIdle(0, 1));
  EXPECT_TRUE(idle->Closed());
  EXPECT_EQ(idle->Allocate({}, nullptr, nullptr), nullptr);
}

TEST(MuxSessionManager, AddOverALiveIdClosesTheOldSession) {
  auto m = NewSessionManager();
  auto oldEnd = std::make_shared<CountingEnd>();
  auto newEnd = std::make_shared<CountingEnd>();
  auto first = std::make_shared<Session>();
  first->ID = 5;
  // These sessions are built by hand, without Allocate, so ID, parent and both ends have to be
  // filled in before Add.
  first->parent = m.get();
  first->input = oldEnd;
  first->output = oldEnd;
  ASSERT_TRUE(m->Add(first));
  auto second = std::make_shared<Session>();
  second->ID = 5;
  second->parent = m.get();
  second->input = newEnd;
  second->output = newEnd;
  ASSERT_TRUE(m->Add(second));
  EXPECT_TRUE(first->Closed());
  EXPECT_EQ(oldEnd->interrupts, 2);
  EXPECT_EQ(newEnd->interrupts, 0);
  // Closing the old session must not remove the entry for ID 5, which by then belongs to the new
  // one.
  EXPECT_EQ(m->Get(5), second);
  EXPECT_EQ(m->Size(), 1u);
  // Size is the number of sessions held now, while Count keeps the replaced one in its total.
  EXPECT_EQ(m->Count(), 2);
}

}  // namespace
}  // namespace korrin::common::mux
