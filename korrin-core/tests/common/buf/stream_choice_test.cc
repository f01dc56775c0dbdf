// Which Reader and Writer NewReader and NewWriter pick for each kind of stream.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "common/buf/reader.h"
#include "common/buf/readv_reader.h"
#include "common/buf/writer.h"
#include "common/cnc/connection.h"
#include "common/platform/filesystem/filesystem.h"
#include "common/platform/platform.h"
#include "testutil/buf_util.h"
#include "testutil/counter.h"
#include "testutil/socket_conn.h"
#include "transport/internet/stat/connection.h"
#include "transport/pipe/pipe.h"

namespace korrin::common::buf {
namespace {

using testutil::AsBytes;
using testutil::Pattern;
using transport::internet::stat::CounterConnection;

// Sets korrin.buf.readv for the life of the object and reloads the settings.
class ReadVSetting {
 public:
  // A null value and "" are different cases here: null removes the variable, while "" leaves it
  // set but empty. The tests below expect vectored reads on for the first and off for the second.
  explicit ReadVSetting(const char* value) {
    if (value) {
      setenv("korrin.buf.readv", value, 1);
    } else {
      unsetenv("korrin.buf.readv");
    }
    EXPECT_EQ(platform::ReloadEnvSettings(), nullptr);
  }
  // Unsets the variable instead of putting back an earlier value, so two of these objects must not
  // overlap: the end of the inner one would also drop the outer one's setting.
  ~ReadVSetting() {
    unsetenv("korrin.buf.readv");
    platform::ReloadEnvSettings();
  }
};

// A file that (unlike real files here) offers descriptor access: still no
// vectored reads for it.
class FileWithRaw final : public platform::filesystem::ReadCloser, public net::SyscallConn {
 public:
  io::IOResult Read(std::span<std::uint8_t>) override { return {0, io::ErrEOF()}; }
  error Close() override { return nullptr; }
  net::RawConn& Raw() override { return raw_; }

 private:
  // Each call fails without running the function it is given, so no descriptor is ever handed out.
  // That is enough here, since the test looks only at which reader is picked and never reads from
  // it.
  struct NoRaw final : net::RawConn {
    error Control(const std::function<void(int)>&) override { return net::ErrClosed(); }
    error Read(const std::function<bool(int)>&) override { return net::ErrClosed(); }
    error Write(const std::function<bool(int)>&) override { return net::ErrClosed(); }
  } raw_;
};

enum class Kind { same, single, packet, readv };

const char* Name(Kind k) {
  switch (k) {
    case Kind::same: return "the stream itself";
    case Kind::single: return "SingleReader";
    case Kind::packet: return "PacketReader";
    case Kind::readv: return "ReadVReader";
  }
  return "?";
}

// Casting to const void* gives the address of the complete object, so the comparison holds even
// though the Reader and the stream are reached through different base classes. The caller must
// pass an address obtained the same way.
Kind KindOf(const std::shared_ptr<Reader>& r, const void* stream) {
  if (dynamic_cast<const void*>(r.get()) == stream) return Kind::same;
  if (dynamic_cast<SingleReader*>(r.get())) return Kind::single;
  if (dynamic_cast<PacketReader*>(r.get())) return Kind::packet;
  if (dynamic_cast<ReadVReader*>(r.get())) return Kind::readv;
  // Records a failure and carries on; the value returned after it only satisfies the return type.
  ADD_FAILURE() << "unknown reader";
  return Kind::same;
}

// Tries each stream under each setting. Only the TCP rows differ between on and off; the others
// guard against the setting reaching streams it should not affect.
TEST(NewReader, ChoosesByStreamAndSetting) {
  auto [tcp, tcp_peer] = testutil::TcpPair();
  auto [udp, udp_peer] = testutil::UdpPair();
  auto counted = std::make_shared<CounterConnection>(tcp, nullptr, nullptr);
  auto counted_udp = std::make_shared<CounterConnection>(udp, nullptr, nullptr);
  auto [pr, pw] = transport::pipe::New();
  auto cnc = common::cnc::NewConnection(common::cnc::ConnectionOutputMulti(pr));
  auto plain = std::make_shared<testutil::ChunkReader>("abc");
  auto file = std::make_shared<FileWithRaw>();
  struct Stream {
    const char* what;
    std::shared_ptr<io::Reader> s;
    Kind on;   // with vectored reads on
    Kind off;  // with them off
  } streams[] = {
      {"TCP socket", tcp, Kind::readv, Kind::single},
      {"counted TCP socket", counted, Kind::readv, Kind::single},
      {"UDP socket", udp, Kind::packet, Kind::packet},
      {"counted UDP socket", counted_udp, Kind::packet, Kind::packet},
      {"stream connection adapter", cnc, Kind::same, Kind::same},
      {"plain byte stream", plain, Kind::single, Kind::single},
      {"file", file, Kind::single, Kind::single},
  };
  // Matching is exact: "Enable" with a capital counts as off, and so does the empty string, while
  // an unset variable and the literal NOT_DEFINED_AT_ALL count as on.
  struct Setting {
    const char* value;
    bool on;
  } settings[] = {{nullptr, true}, {"auto", true}, {"enable", true}, {"NOT_DEFINED_AT_ALL", true},
                  {"disable", false}, {"", false}, {"Enable", false}};
  for (const auto& set : settings) {
    // Must come before the NewReader calls and live through the inner loop. It is destroyed at the
    // end of each round, so the next value starts from an unset variable.
    ReadVSetting env(set.value);
    for (const auto& st : streams) {
      Kind want = set.on ? st.on : st.off;
      Kind got = KindOf(NewReader(st.s), dynamic_cast<const void*>(st.s.get()));
      EXPECT_EQ(got, want) << st.what << " with korrin.buf.readv="
                           << (set.value ? set.value : "(unset)") << ": got " << Name(got)
                           << ", want " << Name(want);
    }
  }
}

// A counted socket is read and written past its wrapper: the reader and
// writer count in its place, each byte once.
TEST(NewReaderWriter, CountedSocketCountsEachByteOnce) {
  auto [a, b] = testutil::TcpPair();
  auto reads = std::make_shared<testutil::AtomicCounter>();
  auto writes = std::make_shared<testutil::AtomicCounter>();
  // Each end has just one counter, writes on one side and reads on the other, so a byte counted in
  // the wrong direction cannot make up for a missing one.
  auto ca = std::make_shared<CounterConnection>(a, nullptr, writes);
  auto cb = std::make_shared<CounterConnection>(b, reads, nullptr);

  std::shared_ptr<Writer> w = NewWriter(ca);
  auto* bw = dynamic_cast<BufferToBytesWriter*>(w.get());
  ASSERT_NE(bw, nullptr);
  std::shared_ptr<Reader> r = NewReader(cb);
  // No ReadVSetting is made here, so this relies on the variable being unset, which turns vectored
  // reads on.
  ASSERT_NE(dynamic_cast<ReadVReader*>(r.get()), nullptr);

  ASSERT_EQ(w->WriteMultiBuffer(testutil::MakeMB({8192, 8192, 3000})), nullptr);
  // 8192 + 8192 + 3000 = 19384. Waiting until all of it is queued keeps the reads from racing with
  // delivery.
  ASSERT_TRUE(testutil::WaitQueued(b->FdForTest(), 19384));
  std::string got;
  // One read may return only part of the data, so the loop runs until the total is reached; an
  // error ends the test instead of looping forever.
  while (got.size() < 19384) {
    ReadResult res = r->ReadMultiBuffer();
    ASSERT_EQ(res.err, nullptr);
    got += res.mb.String();
  }
  EXPECT_EQ(got, testutil::MakeMB({8192, 8192, 3000}).String());
  // If the wrapper counted as well as the writer, this would be 38768.
  EXPECT_EQ(writes->Value(), 19384);
  EXPECT_EQ(reads->Value(), 19384);
}

TEST(NewWriter, ChoosesByStream) {
  auto [tcp, tcp_peer] = testutil::TcpPair();
  auto [udp, udp_peer] = testutil::UdpPair();
  auto counted = std::make_shared<CounterConnection>(tcp, nullptr, nullptr);
  auto [pr, pw] = transport::pipe::New();
  auto cnc = common::cnc::NewConnection(common::cnc::ConnectionInputMulti(pw));
  auto sink = std::make_shared<testutil::SinkWriter>();
  // Wraps the connection adapter, not sink, so what is written through it comes out at the pipe
  // reader pr.
  auto counted_sink = std::make_shared<CounterConnection>(cnc, nullptr, nullptr);

  // Both sides are cast to the complete object's address, which shows that the adapter itself came
  // back and not a new wrapper around it.
  EXPECT_EQ(dynamic_cast<void*>(NewWriter(cnc).get()), dynamic_cast<void*>(cnc.get()));
  EXPECT_NE(dynamic_cast<BufferToBytesWriter*>(NewWriter(tcp).get()), nullptr);
  EXPECT_NE(dynamic_cast<BufferToBytesWriter*>(NewWriter(counted).get()), nullptr);
  EXPECT_NE(dynamic_cast<SequentialWriter*>(NewWriter(udp).get()), nullptr);
  EXPECT_NE(dynamic_cast<SequentialWriter*>(NewWriter(sink).get()), nullptr);
  // A counted connection over a writer of lists (a TLS connection that fills
  // its records, the connection adapter) hands each list on whole and counts it.
  auto c = std::make_shared<testutil::AtomicCounter>();
  // Set before NewWriter is called, so the counter is in place when the writer is chosen.
  counted_sink->WriteCounter = c;
  std::shared_ptr<Writer> w = NewWriter(counted_sink);
  ASSERT_EQ(dynamic_cast<SequentialWriter*>(w.get()), nullptr);
  ASSERT_EQ(w->WriteMultiBuffer(testutil::MakeMB({10, 20})), nullptr);
  EXPECT_EQ(c->Value(), 30);
  // One read returns all 30 bytes, so the buffers of 10 and 20 arrived as one list.
  EXPECT_EQ(pr->ReadMultiBuffer().mb.Len(), 30);
}

}  // namespace
}  // namespace korrin::common::buf
