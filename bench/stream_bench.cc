// Copy throughput over loopback TCP: source -> relay -> sink, the relay being
// either ours (vectored reader, pipe, gather writer; one thread per
// direction as in a flow) or socat relaying the same bytes, in the same run.
// Bytes per second is the relay's throughput (the figure is in GB/s as
// bytes_per_second / 1e9).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/buf/copy.h"
#include "common/buf/reader.h"
#include "common/buf/readv_reader.h"
#include "common/buf/writer.h"
#include "transport/pipe/pipe.h"

// The test-only socket connection, until the real one lands.
#include "../korrin-core/tests/testutil/socket_conn.cc"

extern char** environ;

namespace {

using namespace korrin::common;
using korrin::testutil::SocketConn;
namespace pipe = korrin::transport::pipe;

constexpr std::size_t kBytesPerRun = std::size_t{512} << 20;

const std::vector<std::uint8_t>& Block() {
  static const std::vector<std::uint8_t> b = [] {
    std::vector<std::uint8_t> v(1 << 20);
    std::mt19937_64 rng(1);
    for (auto& x : v) x = static_cast<std::uint8_t>(rng());
    return v;
  }();
  return b;
}

// Writes kBytesPerRun into fd from a thread, then ends the stream.
std::thread Source(int fd) {
  return std::thread([fd] {
    const auto& b = Block();
    std::size_t sent = 0;
    while (sent < kBytesPerRun) {
      ssize_t n = ::send(fd, b.data() + sent % b.size(),
                         std::min(b.size() - sent % b.size(), kBytesPerRun - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
}

// Reads fd to its end; the count.
std::size_t Sink(int fd) {
  std::vector<std::uint8_t> b(1 << 18);
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, b.data(), b.size());
    if (n <= 0) return got;
    got += static_cast<std::size_t>(n);
  }
}

void Finish(benchmark::State& state, std::size_t got) {
  if (got != kBytesPerRun) state.SkipWithError("short transfer");
}

// range(0): pipe size limit in bytes; range(1): 1 for vectored reads, 0 for single reads.
void BM_KorrinRelay(benchmark::State& state) {
  auto limit = static_cast<std::int32_t>(state.range(0));
  bool readv = state.range(1) != 0;
  std::uint64_t batch8 = 0, calls = 0;
  for (auto _ : state) {
    korrin::testutil::TcpListener in_l, out_l;
    int src = korrin::testutil::ConnectTcpFd(in_l.port());
    auto in = std::make_shared<SocketConn>(in_l.AcceptFd(), net::SocketAddr::Kind::TCP);
    auto out = std::make_shared<SocketConn>(korrin::testutil::ConnectTcpFd(out_l.port()),
                                            net::SocketAddr::Kind::TCP);
    int dst = out_l.AcceptFd();
    std::shared_ptr<buf::Reader> reader =
        readv ? buf::NewReader(in) : std::make_shared<buf::SingleReader>(in);
    std::shared_ptr<buf::Writer> writer = buf::NewWriter(out);
    auto [pr, pw] = pipe::New({pipe::WithSizeLimit(limit)});
    std::size_t got = 0;
    std::thread source = Source(src);
    std::thread up([&, pw = pw] {
      buf::Copy(*reader, *pw);
      pw->Close();
    });
    std::thread down([&, pr = pr] {
      buf::Copy(*pr, *writer);
      out->Close();
    });
    got = Sink(dst);
    source.join();
    up.join();
    down.join();
    if (auto* rv = dynamic_cast<buf::ReadVReader*>(reader.get())) {
      for (std::uint32_t k = 1; k <= buf::kMaxReadVBuffers; ++k) calls += rv->ReadsByBatch()[k];
      batch8 += rv->ReadsByBatch()[buf::kMaxReadVBuffers];
    }
    in->Close();
    ::close(src);
    ::close(dst);
    Finish(state, got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerRun));
  if (calls) state.counters["batch8_share"] = static_cast<double>(batch8) / static_cast<double>(calls);
}
BENCHMARK(BM_KorrinRelay)
    ->Args({4096, 1})  // the default buffer policy
    ->Args({4096, 0})
    ->Args({512 * 1024, 1})
    ->Args({512 * 1024, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// socat relaying 127.0.0.1:listen to target; one child per connection (fork).
class Socat {
 public:
  Socat(std::uint16_t listen, std::uint16_t target, long block) {
    std::string b = std::to_string(block);
    std::string l = "TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr,fork";
    std::string t = "TCP:127.0.0.1:" + std::to_string(target);
    const char* argv[] = {"socat", "-b", b.c_str(), l.c_str(), t.c_str(), nullptr};
    if (posix_spawnp(&pid_, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
  }
  ~Socat() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

int ConnectWithRetry(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = korrin::testutil::ConnectTcpFd(port);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// range(0): socat's block size (-b; 8192 is its default).
void BM_SocatRelay(benchmark::State& state) {
  korrin::testutil::TcpListener out_l;
  std::uint16_t port = [] {
    korrin::testutil::TcpListener l;
    return l.port();
  }();
  Socat socat(port, out_l.port(), state.range(0));
  if (!socat.started()) {
    state.SkipWithError("socat did not start");
    return;
  }
  for (auto _ : state) {
    int src = ConnectWithRetry(port);
    int dst = out_l.AcceptFd();
    std::thread source = Source(src);
    std::size_t got = Sink(dst);
    source.join();
    ::close(src);
    ::close(dst);
    Finish(state, got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerRun));
}
BENCHMARK(BM_SocatRelay)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
