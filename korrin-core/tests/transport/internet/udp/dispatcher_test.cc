/*
 * Drives the UDP dispatcher against a fake routing side, with a fake clock for the idle time and
 * captured logs for the messages. A test sends datagrams with Dispatch, reads what left from the
 * far end of the flow's outgoing pipe, and writes answers into the incoming one; the dispatcher
 * passes those to a callback that stores them in Answers. Answers and flow ends arrive
 * asynchronously, so the tests wait for them before they compare results or move the clock. The
 * number of flows comes from the fake, which records one for each request it accepts.
 */
#include "transport/internet/udp/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/buf/buffer.h"
#include "common/clock/fake_clock.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/net/destination.h"
#include "testutil/log_capture.h"
#include "transport/pipe/pipe.h"

namespace korrin::transport::internet::udp {
namespace {

using namespace std::chrono_literals;
namespace buf = common::buf;
namespace net = common::net;

// A parse failure is recorded but does not stop the test. The "udp:" prefix given here also
// appears in the String() values that the tests compare with.
net::Destination UDPDest(const std::string& hostport) {
  auto [d, err] = net::ParseDestination("udp:" + hostport);
  EXPECT_EQ(err, nullptr);
  return d;
}

// With no sender given, the buffer's UDP address stays unset, which is how the tests build an
// answer of unknown source. Otherwise the buffer gets its own copy, so the caller's destination
// need not outlive it.
buf::BufferPtr Bytes(const std::string& s, const net::Destination* from = nullptr) {
  buf::BufferPtr b = buf::New();
  (void)b->WriteString(s);
  if (from) b->UDP = std::make_shared<const net::Destination>(*from);
  return b;
}

// Polls once a millisecond and tries the predicate before looking at the clock, so a condition
// that already holds succeeds even with a limit of zero. The predicate must take whatever lock its
// data needs.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The routing side as the dispatcher sees it: each Dispatch is one flow
// whose far ends the test holds. Writers and readers can be swapped for
// failing ones.
class FakeRouting final : public features::routing::Dispatcher {
 public:
  struct Flow {
    net::Destination dest;
    std::shared_ptr<pipe::Reader> out;  // what the dispatcher sent
    std::shared_ptr<pipe::Writer> in;   // answers for the dispatcher
  };

  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  // Crosses two pipes: the dispatcher writes to out_w and the test reads out_r, while the test
  // writes to in_w and the dispatcher reads in_r. A refusal returns before anything is recorded,
  // so Flows() counts accepted requests alone.
  Result<Link> Dispatch(const Context&, const net::Destination& dest) override {
    std::lock_guard lock(mu);
    if (refuse) return error(MakeError("no route"));
    auto [out_r, out_w] = pipe::New();
    auto [in_r, in_w] = pipe::New();
    flows.push_back({dest, out_r, in_w});
    Link link{in_r, out_w};
    // A substitute replaces the dispatcher's end only. The recorded flow keeps the far end of the
    // ordinary pipe, which then has no partner in the link.
    if (reader) link.Reader = reader;
    if (writer) link.Writer = writer;
    return link;
  }
  error DispatchLink(const Context&, const net::Destination&, Link) override {
    return MakeError("unused");
  }

  std::size_t Flows() {
    std::lock_guard lock(mu);
    return flows.size();
  }
  // Returns a copy made under the lock, so it stays valid when a later Dispatch grows the vector,
  // and its shared pointers keep the pipe ends alive. An index past the end throws.
  Flow At(std::size_t i) {
    std::lock_guard lock(mu);
    return flows.at(i);
  }

  std::mutex mu;
  std::vector<Flow> flows;
  bool refuse = false;
  // Null leaves a flow with its own pipe end; once set, the same object is handed to every later
  // flow.
  std::shared_ptr<buf::Reader> reader;
  std::shared_ptr<buf::Writer> writer;
};

// Everything the callback was given, in order.
struct Answers {
  void Add(Packet p) {
    std::lock_guard lock(mu);
    got.push_back({p.Payload->String(), p.Source.String()});
    cv.notify_all();
  }
  // Returns everything received so far, even when the five seconds run out with fewer than n
  // answers. A lost answer thus shows up as a failed comparison and not as a hang.
  std::vector<std::pair<std::string, std::string>> Wait(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
    return got;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;
};

// Matches the text anywhere in a line, so a shorter text also counts the more specific messages:
// "establishing new connection" covers every destination.
std::size_t CountLines(const testutil::LogCapture& logs, const std::string& text) {
  auto lines = logs.Lines();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

// Each test's dispatcher is a local of the test body and is destroyed before these members, so the
// clock and the answers its callback uses outlive it.
class UDPDispatcher : public ::testing::Test {
 protected:
  std::unique_ptr<Dispatcher> Make() {
    return std::make_unique<Dispatcher>(
        routing_, [this](const Context&, Packet p) { answers_.Add(std::move(p)); },
        Dispatcher::Options{&clock_, {}});
  }
  // Everything the flow carried out so far, one string per buffer.
  static std::vector<std::string> Sent(pipe::Reader& r, std::size_t n) {
    std::vector<std::string> out;
    // One read may return several buffers, so the result can be longer than n. A timeout or a
    // closed pipe ends the loop early, and a short result then means that datagrams are missing.
    while (out.size() < n) {
      auto got = r.ReadMultiBufferTimeout(5s);
      if (got.err) break;
      for (auto& b : got.mb) out.push_back(b->String());
    }
    return out;
  }

  testutil::LogCapture logs_{common::log::Debug};
  common::clock::FakeClock clock_;
  std::shared_ptr<FakeRouting> routing_ = std::make_shared<FakeRouting>();
  Answers answers_;
  Context ctx_;
};

TEST_F(UDPDispatcher, OneFlowCarriesDatagramsForEveryDestination) {
  auto d = Make();
  net::Destination first = UDPDest("192.0.2.1:53"), second = UDPDest("192.0.2.2:53");
  d->Dispatch(ctx_, first, Bytes("q1"));
  d->Dispatch(ctx_, second, Bytes("q2"));
  // Checked without waiting: the test relies on Dispatch having opened the flow by the time it
  // returns.
  ASSERT_EQ(routing_->Flows(), 1u);
  EXPECT_EQ(routing_->At(0).dest, first);
  EXPECT_EQ(Sent(*routing_->At(0).out, 2), (std::vector<std::string>{"q1", "q2"}));
  EXPECT_EQ(CountLines(logs_, "establishing new connection for udp:192.0.2.1:53"), 1u);
  EXPECT_EQ(CountLines(logs_, "establishing new connection"), 1u);
  EXPECT_EQ(CountLines(logs_, "dispatch request to: udp:192.0.2.2:53"), 1u);
}

TEST_F(UDPDispatcher, AnswersCarryTheirLastKnownSource) {
  auto d = Make();
  net::Destination dest = UDPDest("192.0.2.1:53"), other = UDPDest("198.51.100.9:5353");
  d->Dispatch(ctx_, dest, Bytes("q"));
  ASSERT_EQ(routing_->Flows(), 1u);
  auto in = routing_->At(0).in;
  // No address yet: the destination. Then the address of a buffer holds for
  // the buffers after it, in the same read and in later reads.
  ASSERT_EQ(in->WriteMultiBuffer(buf::MultiBuffer(Bytes("a1"))), nullptr);
  // This wait and the next one keep the three writes in separate reads. Without them the pipe
  // could join a1 or a4 to the buffers between, and carrying the address from one read to the next
  // would go untested.
  answers_.Wait(1);
  buf::MultiBuffer two;
  two.push_back(Bytes("a2", &other));
  two.push_back(Bytes("a3"));
  ASSERT_EQ(in->WriteMultiBuffer(std::move(two)), nullptr);
  answers_.Wait(3);
  ASSERT_EQ(in->WriteMultiBuffer(buf::MultiBuffer(Bytes("a4"))), nullptr);
  std::vector<std::pair<std::string, std::string>> want = {{"a1", "udp:192.0.2.1:53"},
                                                           {"a2", "udp:198.51.100.9:5353"},
                                                           {"a3", "udp:198.51.100.9:5353"},
                                                           {"a4", "udp:198.51.100.9:5353"}};
  EXPECT_EQ(answers_.Wait(4), want);
}

TEST_F(UDPDispatcher, OnlyAnswersKeepTheFlowAlive) {
  auto d = Make();
  net::Destination dest = UDPDest("192.0.2.1:53");
  d->Dispatch(ctx_, dest, Bytes("q0"));
  auto in = routing_->At(0).in;
  // An answer inside every idle period keeps the flow.
  for (int i = 1; i <= 3; ++i) {
    // Three steps of 40 s make 120 s, the same span as the four steps of 30 s below, so the
    // answers alone account for the different outcome.
    clock_.Advance(40s);
    ASSERT_EQ(in->WriteMultiBuffer(buf::MultiBuffer(Bytes("a"))), nullptr);
    // The answer must have reached the callback before the clock moves again, or the next step
    // could find the flow idle. The count is cumulative: i answers after round i.
    answers_.Wait(static_cast<std::size_t>(i));
    d->Dispatch(ctx_, dest, Bytes("q"));
  }
  EXPECT_EQ(routing_->Flows(), 1u);
  // Sending alone does not: within two idle periods the flow ends.
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(30s);
    // This is the sending that must not count as activity. It also opens the replacement once the
    // first flow has ended.
    d->Dispatch(ctx_, dest, Bytes("q"));
  }
  // Exactly two: the replacement must still be in use when the loop ends, or there would be a
  // third.
  EXPECT_EQ(routing_->Flows(), 2u);
  EXPECT_EQ(CountLines(logs_, "establishing new connection for udp:192.0.2.1:53"), 2u);
  // The ended flow's pipes were interrupted: its far end reads an error.
  auto old = routing_->At(0).out;
  buf::ReadResult r;
  // Queries sent before the end may still be read, so the loop passes over them up to the error. A
  // timeout is an error as well, so it cannot hang and would fail the comparison.
  do {
    r = old->ReadMultiBufferTimeout(5s);
  } while (!r.err);
  EXPECT_EQ(r.err, pipe::ErrPipeClosed());
}

TEST_F(UDPDispatcher, RemoveRayEndsTheFlowAndRefusesTheRest) {
  auto d = Make();
  net::Destination dest = UDPDest("192.0.2.1:53");
  d->Dispatch(ctx_, dest, Bytes("q"));
  auto out = routing_->At(0).out;
  // Takes the first datagram out of the pipe, so that the read at the end can find nothing but the
  // interruption or something that wrongly got in later.
  EXPECT_EQ(Sent(*out, 1), std::vector<std::string>{"q"});
  d->RemoveRay();
  d->Dispatch(ctx_, dest, Bytes("late"));
  EXPECT_EQ(routing_->Flows(), 1u);
  EXPECT_EQ(CountLines(logs_, "failed to get inbound > transport/internet/udp: dispatcher is closed"),
            1u);
  // The flow was interrupted and nothing more went into it.
  buf::ReadResult r = out->ReadMultiBufferTimeout(5s);
  EXPECT_EQ(r.err, pipe::ErrPipeClosed());
  EXPECT_TRUE(r.mb.empty());
}

TEST_F(UDPDispatcher, RoutingFailureDropsTheDatagramAndTriesAgainNextTime) {
  auto d = Make();
  net::Destination dest = UDPDest("192.0.2.1:53");
  routing_->refuse = true;
  d->Dispatch(ctx_, dest, Bytes("lost"));
  // The message is the whole error chain, outermost part first, ending with the fake's own "no
  // route".
  EXPECT_EQ(CountLines(logs_, "failed to get inbound > transport/internet/udp: failed to dispatch "
                              "request to udp:192.0.2.1:53 > no route"),
            1u);
  routing_->refuse = false;
  d->Dispatch(ctx_, dest, Bytes("kept"));
  // The refused attempt leaves no half-made flow behind: the next datagram asks routing again, and
  // "lost" is not sent after it.
  ASSERT_EQ(routing_->Flows(), 1u);
  EXPECT_EQ(Sent(*routing_->At(0).out, 1), std::vector<std::string>{"kept"});
}

// Ends that fail on first use, to reach the dispatcher's failure paths.
struct FailingWriter final : buf::Writer {
  error WriteMultiBuffer(buf::MultiBuffer) override { return MakeError("link is gone"); }
};
struct FailingReader final : buf::Reader {
  // The test picks the error, so one type serves for a normal end and for a broken link. Reads
  // return at once, which ends the flow's input on the first read.
  explicit FailingReader(error e) : err(std::move(e)) {}
  buf::ReadResult ReadMultiBuffer() override { return {{}, err}; }
  error err;
};

TEST_F(UDPDispatcher, WriteFailureEndsTheFlow) {
  // Has to be set before the first Dispatch, because the fake puts the writer into the link when
  // it makes the flow.
  routing_->writer = std::make_shared<FailingWriter>();
  auto d = Make();
  net::Destination dest = UDPDest("192.0.2.1:53");
  d->Dispatch(ctx_, dest, Bytes("q1"));
  EXPECT_EQ(CountLines(logs_, "failed to write first UDP payload > link is gone"), 1u);
  // The failed write has ended the first flow, so this datagram needs another one.
  d->Dispatch(ctx_, dest, Bytes("q2"));
  EXPECT_EQ(routing_->Flows(), 2u);
}

TEST_F(UDPDispatcher, InputEndsTheFlowAndOnlyFailuresAreLogged) {
  struct Case {
    error read_err;
    std::size_t logged;
  };
  for (const Case& c : {Case{io::ErrEOF(), 0}, Case{MakeError("reset by peer"), 1}}) {
    SCOPED_TRACE(c.read_err->Error());
    testutil::LogCapture logs;
    auto routing = std::make_shared<FakeRouting>();
    routing->reader = std::make_shared<FailingReader>(c.read_err);
    // Declared before the dispatcher, whose close callback refers to both the counter and its
    // mutex, so that they are destroyed after it.
    int closes = 0;
    std::mutex mu;
    Dispatcher d(routing, [](const Context&, Packet) {},
                 Dispatcher::Options{&clock_, [&] {
                                       std::lock_guard lock(mu);
                                       ++closes;
                                     }});
    net::Destination dest = UDPDest("192.0.2.1:53");
    d.Dispatch(ctx_, dest, Bytes("q"));
    // The flow ends some time after Dispatch returns; the next datagram would race with that end
    // if it were sent at once. Exactly one close is certain here, as just one flow exists so far.
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return closes == 1;
    }));
    EXPECT_EQ(CountLines(logs, "failed to handle UDP input > reset by peer"), c.logged);
    d.Dispatch(ctx_, dest, Bytes("q"));
    EXPECT_EQ(routing->Flows(), 2u) << "an ended flow is not reused";
  }
}

}  // namespace
}  // namespace korrin::transport::internet::udp
