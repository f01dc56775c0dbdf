// The socket under a TLS connection: Shutdown from another thread ends the
// calls blocked in it, with no descriptor of its own beside the socket.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/tls/transport.h"
#include "testutil/loopback.h"

namespace tivane::platform::tls {
namespace {

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// A connected pair: our end's descriptor and the peer, which never reads.
struct Pair {
  int ours = -1;
  std::shared_ptr<void> peer;
};

Pair UnixPair() {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {sv[0], std::shared_ptr<void>(nullptr, [fd = sv[1]](void*) { close(fd); })};
}

Pair TcpPair() {
  testing::LoopbackListener l;
  auto ours = SocketTransport::Connect("127.0.0.1", l.port());
  EXPECT_TRUE(ours.ok());
  std::shared_ptr<SocketTransport> peer = l.Accept();
  // Our end's descriptor, handed to the transport under test.
  const int fd = dup((*ours)->fd());
  return {fd, peer};
}

struct Kind {
  const char* name;
  Pair (*make)();
};

class SocketTransportShutdown : public ::testing::TestWithParam<Kind> {};

TEST_P(SocketTransportShutdown, EndsABlockedReadAndWriteAndHoldsOnlyItsSocket) {
  Pair p = GetParam().make();
  const int before = OpenDescriptors();
  auto t = std::make_unique<SocketTransport>(p.ours);
  EXPECT_EQ(OpenDescriptors(), before);

  Status read_result, write_result;
  std::thread reader([&] {
    uint8_t buf[64];
    auto r = t->Read(buf);
    read_result = r.ok() ? Status() : r.err();
  });
  // The peer never reads: the writer fills both buffers and blocks.
  std::thread writer([&] {
    std::vector<uint8_t> lots(64 << 20);
    write_result = t->Write(lots);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  t->Shutdown();
  reader.join();
  writer.join();
  EXPECT_EQ(read_result.code(), Code::kClosed) << read_result.ToString();
  EXPECT_EQ(write_result.code(), Code::kClosed) << write_result.ToString();
  // Later calls fail alike, and the descriptor stays the transport's.
  uint8_t buf[8];
  EXPECT_EQ(t->Read(buf).err().code(), Code::kClosed);
  EXPECT_EQ(t->WaitReadable().code(), Code::kClosed);
  EXPECT_NE(fcntl(p.ours, F_GETFD), -1);
  t.reset();
  EXPECT_EQ(OpenDescriptors(), before - 1);
}

INSTANTIATE_TEST_SUITE_P(Sockets, SocketTransportShutdown,
                         ::testing::Values(Kind{"unix", UnixPair}, Kind{"tcp", TcpPair}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tivane::platform::tls
