#include "common/cnc/connection.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "testutil/buf_util.h"
#include "testutil/process_threads.h"
#include "transport/pipe/pipe.h"

namespace korrin::common::cnc {
namespace {

using testutil::AsBytes;
using testutil::MakeMB;
using testutil::Pattern;
namespace pipe = transport::pipe;

// Keeps every list it gets, entry sizes included.
class ListWriter final : public buf::Writer, public Closable {
 public:
  error WriteMultiBuffer(buf::MultiBuffer mb) override {
    lists.push_back(testutil::Sizes(mb));
    return fail;
  }
  error Close() override {
    ++closes;
    return nullptr;
  }
  std::vector<std::vector<int>> lists;
  error fail;
  int closes = 0;
};

TEST(CncConnection, WriteHandsOneListOn) {
  auto w = std::make_shared<ListWriter>();
  auto c = NewConnection(ConnectionInputMulti(w));
  std::string data = Pattern(20000);
  io::IOResult r = c->Write(AsBytes(data));
  EXPECT_EQ(r.n, 20000u);
  EXPECT_EQ(r.err, nullptr);
  ASSERT_EQ(w->lists.size(), 1u);
  EXPECT_EQ(w->lists[0], (std::vector<int>{8192, 8192, 3616}));
  // A failed write still reports every byte as taken.
  w->fail = MakeError("refused");
  r = c->Write(AsBytes("abc"));
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(r.err, w->fail);
}

TEST(CncConnection, WritesAfterCloseFail) {
  auto w = std::make_shared<ListWriter>();
  auto c = NewConnection(ConnectionInputMulti(w));
  EXPECT_EQ(c->Close(), nullptr);
  EXPECT_EQ(w->closes, 1);
  io::IOResult r = c->Write(AsBytes("abc"));
  EXPECT_EQ(r.n, 0u);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), "io: read/write on closed pipe");
  buf::MultiBuffer refused = MakeMB({100, 200});
  std::uint64_t fresh = buf::FreshRecords();
  EXPECT_EQ(c->WriteMultiBuffer(std::move(refused)), pipe::ErrPipeClosed());
  EXPECT_TRUE(w->lists.empty());
  // The refused buffers were released: new ones reuse their records.
  buf::MultiBuffer again = MakeMB({1, 1});
  EXPECT_EQ(buf::FreshRecords(), fresh);
  // A second close repeats the steps.
  EXPECT_EQ(c->Close(), nullptr);
  EXPECT_EQ(w->closes, 2);
}

TEST(CncConnection, ReadsByStreamOrByDatagram) {
  struct Case {
    const char* what;
    bool udp;
    std::size_t space;
    std::vector<std::size_t> want;  // counts of the reads
  } cases[] = {
      {"a stream read takes across buffers", false, 1500, {200}},
      {"a datagram read takes one buffer", true, 1500, {100, 100}},
      {"a datagram cut to the space loses the rest", true, 50, {50, 50}},
  };
  for (const auto& c : cases) {
    auto [pr, pw] = pipe::New();
    auto conn = NewConnection(c.udp ? ConnectionOutputMultiUDP(pr) : ConnectionOutputMulti(pr));
    ASSERT_EQ(pw->WriteMultiBuffer(MakeMB({100, 100})), nullptr);
    pw->Close();
    std::vector<std::uint8_t> p(c.space);
    for (std::size_t want : c.want) {
      io::IOResult r = conn->Read(p);
      EXPECT_EQ(r.err, nullptr) << c.what;
      EXPECT_EQ(r.n, want) << c.what;
    }
    io::IOResult end = conn->Read(p);
    EXPECT_EQ(end.err, io::ErrEOF()) << c.what;
  }
}

TEST(CncConnection, AddressesAndDeadlines) {
  auto [pr, pw] = pipe::New();
  auto c = NewConnection(ConnectionOutputMulti(pr), ConnectionInputMulti(pw));
  EXPECT_EQ(c->LocalAddr().String(), "0.0.0.0:0");
  EXPECT_EQ(c->RemoteAddr().String(), "0.0.0.0:0");
  EXPECT_EQ(c->LocalAddr().Network(), "tcp");
  auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(c->SetDeadline(past), nullptr);
  EXPECT_EQ(c->SetReadDeadline(past), nullptr);
  EXPECT_EQ(c->SetWriteDeadline(past), nullptr);
  ASSERT_EQ(c->Write(AsBytes("still works")).err, nullptr);
  std::vector<std::uint8_t> p(64);
  io::IOResult r = c->Read(p);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.data()), r.n), "still works");
}

// The adapter is a Reader and a Writer itself: NewReader and NewWriter keep it.
TEST(CncConnection, IsItsOwnReaderAndWriter) {
  auto [pr, pw] = pipe::New();
  auto c = NewConnection(ConnectionOutputMulti(pr), ConnectionInputMulti(pw));
  EXPECT_EQ(dynamic_cast<void*>(buf::NewReader(c).get()), dynamic_cast<void*>(c.get()));
  EXPECT_EQ(dynamic_cast<void*>(buf::NewWriter(c).get()), dynamic_cast<void*>(c.get()));
  // Left-over bytes of a byte read come first in ReadMultiBuffer.
  ASSERT_EQ(c->WriteMultiBuffer(MakeMB({10, 20})), nullptr);
  std::vector<std::uint8_t> p(4);
  ASSERT_EQ(c->Read(p).n, 4u);
  buf::ReadResult rest = c->ReadMultiBuffer();
  EXPECT_EQ(rest.mb.Len(), 26);
}

// Close interrupts the reading pipe (its data dropped, a blocked read woken),
// closes the writing pipe (its data still delivered, then the end) and the
// on-close object, whose result it returns.
TEST(CncConnectionConcurrency, CloseWakesBothSidesInOrder) {
  auto [in_r, in_w] = pipe::New();                            // what the connection reads
  auto [out_r, out_w] = pipe::New({pipe::WithSizeLimit(0)});  // what it writes
  struct OnClose final : Closable {
    error Close() override {
      ++closes;
      return MakeError("on-close result");
    }
    std::atomic<int> closes{0};
  };
  auto on_close = std::make_shared<OnClose>();
  auto c = NewConnection(ConnectionOutputMulti(in_r), ConnectionInputMulti(out_w),
                         ConnectionOnClose(on_close));
  // Fill the writing pipe so that the next write blocks.
  ASSERT_EQ(c->Write(AsBytes("queued")).err, nullptr);
  io::IOResult read_res, write_res;
  std::atomic<long> reader_tid{0}, writer_tid{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> p(16);
    reader_tid = static_cast<long>(gettid());
    read_res = c->Read(p);
  });
  std::thread writer([&] {
    writer_tid = static_cast<long>(gettid());
    write_res = c->Write(AsBytes("blocked"));
  });
  // Both block: nothing to read, and the writing pipe is over its limit.
  while (reader_tid == 0 || writer_tid == 0) std::this_thread::yield();
  EXPECT_TRUE(testutil::WaitUntilSleeping(reader_tid)) << "the reader never blocked";
  EXPECT_TRUE(testutil::WaitUntilSleeping(writer_tid)) << "the writer never blocked";
  error err = c->Close();
  reader.join();
  writer.join();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "on-close result");
  EXPECT_EQ(on_close->closes, 1);
  EXPECT_EQ(read_res.n, 0u);
  EXPECT_EQ(read_res.err, pipe::ErrPipeClosed());
  EXPECT_EQ(write_res.n, 7u);                       // the adapter reports the bytes taken...
  EXPECT_EQ(write_res.err, pipe::ErrPipeClosed());  // ...and the closed pipe
  // The far side of the writing pipe drains what was queued, then ends.
  buf::ReadResult drained = out_r->ReadMultiBuffer();
  EXPECT_EQ(drained.mb.String(), "queued");
  EXPECT_EQ(out_r->ReadMultiBuffer().err, io::ErrEOF());
}

}  // namespace
}  // namespace korrin::common::cnc
