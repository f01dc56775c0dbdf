// The mux server worker between a client's frames and a fake dispatcher
// whose flows are pipes the test holds.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/proxyman/inbound/mux_server.h"
#include "common/buf/buffered_reader.h"
#include "common/mux/frame.h"
#include "common/mux/server.h"
#include "common/mux/xudp_table.h"
#include "common/net/address.h"
#include "testutil/buf_util.h"
#include "testutil/log_capture.h"
#include "common/mux/fake_dispatcher.h"
#include "transport/pipe/pipe.h"

namespace korrin::common::mux {
namespace {

using namespace std::chrono_literals;
using protocol::TransferType;

net::Destination Dest(net::Network n, std::uint16_t port) {
  const std::uint8_t ip[4] = {10, 1, 2, 3};
  return {net::IPAddress(ip), net::Port(port), n};
}

// One multiplexed link as the client sees it.
struct ClientLink {
  // The worker owns the far side, reading upR and writing downW; the test writes raw or built
  // frames into upW and parses what comes out of downR through frames.
  std::shared_ptr<transport::pipe::Reader> upR, downR;
  std::shared_ptr<transport::pipe::Writer> upW, downW;
  std::shared_ptr<buf::BufferedReader> frames;
  std::shared_ptr<ServerWorker> worker;

  explicit ClientLink(FakeDispatcher& d) {
    std::tie(upR, upW) = transport::pipe::New();
    std::tie(downR, downW) = transport::pipe::New();
    frames = std::make_shared<buf::BufferedReader>(downR);
    worker = NewServerWorker(Context(), d.Func(), buf::Link{upR, downW});
  }
  // Closing the uplink ends the worker's input, and the wait keeps it from calling into a
  // FakeDispatcher that is gone. That works because each test declares the dispatcher before the
  // link, so the link is destroyed first.
  ~ClientLink() {
    (void)upW->Close();
    worker->WaitClosed();
  }
  void Send(const std::string& raw) {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, testutil::AsBytes(raw));
    ASSERT_EQ(upW->WriteMultiBuffer(std::move(mb)), nullptr);
  }
  // The next frame from the server and its data.
  std::pair<FrameMetadata, std::string> Next() {
    auto m = Unmarshal(*frames, false);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.err()->Error());
    if (!m.ok()) return {};
    std::string data;
    // Only a frame with the data option carries a payload. It is read until the stream reader
    // reports an error, its end included, which leaves frames at the start of the next frame.
    if (m->Option & OptionData) {
      auto r = NewStreamReader(frames);
      for (;;) {
        auto res = r->ReadMultiBuffer();
        data += res.mb.String();
        buf::ReleaseMulti(res.mb);
        if (res.err) break;
      }
    }
    return {*m, data};
  }
};

// Blocks until at least n bytes have come or the pipe ends, so a short result means the flow ended
// early. Whole buffers are taken, so it can return more than n.
std::string ReadAll(transport::pipe::Reader& r, std::size_t n) {
  std::string got;
  while (got.size() < n) {
    auto res = r.ReadMultiBuffer();
    got += res.mb.String();
    buf::ReleaseMulti(res.mb);
    if (res.err) break;
  }
  return got;
}

buf::MultiBuffer Packet(const std::string& s, const net::Destination& d) {
  auto b = buf::New();
  (void)b->Write(testutil::AsBytes(s));
  b->UDP = std::make_shared<const net::Destination>(d);
  return buf::MultiBuffer(std::move(b));
}

TEST(MuxServer, StreamSubStreamBothWays) {
  FakeDispatcher d;
  ClientLink link(d);
  auto w = NewWriter(5, Dest(net::TCP, 80), link.upW, TransferType::Stream, {}, nullptr);
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, testutil::AsBytes("GET /"));
  ASSERT_EQ(w->WriteMultiBuffer(std::move(mb)), nullptr);
  // A Keep for an id never opened comes after: its End answer shows the New
  // frame's data was delivered first.
  link.Send(std::string("\x00\x04\x00\x09\x02\x01\x00\x02hi", 10));
  // The string above is built with an explicit length of 10 because its zero bytes would otherwise
  // cut it short.
  auto end = link.Next();
  EXPECT_EQ(end.first.SessionID, 9);
  EXPECT_EQ(end.first.Status, SessionStatus::End);
  EXPECT_EQ(end.first.Option & OptionError, 0);
  ASSERT_EQ(d.Count(), 1u);
  auto flow = d.At(0);
  EXPECT_EQ(flow.dest.String(), "tcp:10.1.2.3:80");
  EXPECT_EQ(ReadAll(*flow.fromWorker, 5), "GET /");

  // The answer comes back in Keep frames of id 5, then an End.
  buf::MultiBuffer answer;
  buf::MergeBytes(answer, testutil::AsBytes("200 OK"));
  ASSERT_EQ(flow.toWorker->WriteMultiBuffer(std::move(answer)), nullptr);
  auto keep = link.Next();
  EXPECT_EQ(keep.first.SessionID, 5);
  EXPECT_EQ(keep.first.Status, SessionStatus::Keep);
  EXPECT_EQ(keep.second, "200 OK");
  (void)flow.toWorker->Close();
  auto fin = link.Next();
  EXPECT_EQ(fin.first.SessionID, 5);
  EXPECT_EQ(fin.first.Status, SessionStatus::End);
  w->Close();
}

TEST(MuxServer, FramesThatEndTheLink) {
  // In the second case the length prefix is 0x02 0x01, which is 2 * 256 + 1 = 513, the number the
  // log line must show.
  struct Case {
    const char* name;
    std::string frame;
    const char* log;
  } cases[] = {
      {"unknown status", std::string("\x00\x04\x00\x01\x09\x00", 6), "unknown status: 9"},
      {"metadata too long", std::string("\x02\x01", 2) + std::string(513, '\0'), "invalid metalen 513"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture log;
    FakeDispatcher d;
    ClientLink link(d);
    link.Send(c.frame);
    // The uplink is still open here, so the worker can finish only because of the bad frame.
    // Waiting for it also lets its log lines arrive before they are searched.
    signal::Select({&link.worker->Done()});
    bool found = false;
    for (const auto& l : log.Lines()) found = found || l.find(c.log) != std::string::npos;
    EXPECT_TRUE(found) << c.log;
    EXPECT_EQ(d.Count(), 0u);
  }
}

TEST(MuxServer, XudpFlowOutlivesItsLinkAndIsPickedUpByTheNext) {
  FakeDispatcher d;
  // Both links send this same id, which is what ties the second sub-stream to the first one's
  // flow.
  const GlobalID gid = {9, 8, 7, 6, 5, 4, 3, 2};
  const auto target = Dest(net::UDP, 5353);
  {
    ClientLink first(d);
    auto w = NewWriter(1, target, first.upW, TransferType::Packet, gid, nullptr);
    ASSERT_EQ(w->WriteMultiBuffer(Packet("q1", target)), nullptr);
    // The dispatch happens on the worker's side, so poll for it, at most 200 times 5 ms, about a
    // second. The check after the loop stops the test before At(0) could throw on an empty list.
    for (int i = 0; i < 200 && d.Count() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(d.Count(), 1u);
    EXPECT_EQ(ReadAll(*d.At(0).fromWorker, 2), "q1");
  }  // the first link ends; its sub-stream lets go of the flow
  {
    auto& table = XUDPTable::Get();
    // The inner block drops the table lock before the second link starts its worker.
    tivane::platform::sync::MutexLock lock(table.mu());
    ASSERT_TRUE(table.records().count(gid));
    EXPECT_EQ(table.records()[gid]->Status, XUDPStatus::Expiring);
  }
  ClientLink second(d);
  // Sub-stream 3 here, 1 on the first link: the flow is found by its global id, not by the session
  // id.
  auto w = NewWriter(3, target, second.upW, TransferType::Packet, gid, nullptr);
  ASSERT_EQ(w->WriteMultiBuffer(Packet("q2", target)), nullptr);
  // Still the pipes of the first and only dispatch, so q2 arriving here proves that the old flow
  // was picked up.
  auto flow = d.At(0);
  EXPECT_EQ(ReadAll(*flow.fromWorker, 2), "q2");
  EXPECT_EQ(d.Count(), 1u) << "the flow was dispatched again";
  // Answers of the old flow now travel on the new link.
  ASSERT_EQ(flow.toWorker->WriteMultiBuffer(Packet("a2", target)), nullptr);
  auto keep = second.Next();
  EXPECT_EQ(keep.first.SessionID, 3);
  EXPECT_EQ(keep.second, "a2");
  (void)flow.toWorker->Close();
  (void)second.Next();  // End of sub-stream 3
  // The table is shared by the whole process, so the entry is removed to keep it from reaching
  // other tests. The lock is declared after second and so is released before that link's
  // destructor waits for its worker.
  auto& table = XUDPTable::Get();
  tivane::platform::sync::MutexLock lock(table.mu());
  table.records().erase(gid);
}

}  // namespace
}  // namespace korrin::common::mux
