// Random bytes from a source through socat (a relay nobody here wrote) into a
// vectored reader, a small pipe and a gather writer, to a sink over loopback
// TCP: the SHA-256 at the sink must be the source's. The size comes from
// TIVANE_STREAM_BYTES (default 64 MiB); bench/stream_sha_1g.sh runs 1 GiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/buf/copy.h"
#include "common/buf/reader.h"
#include "common/buf/readv_reader.h"
#include "common/buf/writer.h"
#include "testutil/socket_conn.h"
#include "transport/pipe/pipe.h"

// POSIX leaves this declaration to the program. It is passed on so that socat runs with the
// environment of the test.
extern char** environ;

namespace korrin::common::buf {
namespace {

using testutil::SocketConn;

std::size_t StreamBytes() {
  // Text that is not a number parses as 0; nothing would then be sent and the batch checks at the
  // end would fail.
  if (const char* v = std::getenv("TIVANE_STREAM_BYTES")) return std::strtoull(v, nullptr, 10);
  return std::size_t{64} << 20;
}

// Wraps one OpenSSL digest context, freed with the object. The source and sink threads each have
// their own, so no locking is needed. Final ends the digest, so it comes once, after the last
// Update.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Final() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      // The high half of the byte comes first, so 0xa7 is written as "a7".
      out += hex[md[i] >> 4];
      out += hex[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// socat relaying 127.0.0.1:listen to 127.0.0.1:target, ended with the test.
class Socat {
 public:
  Socat(std::uint16_t listen, std::uint16_t target) {
    std::string l = "TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr";
    std::string t = "TCP:127.0.0.1:" + std::to_string(target);
    // The list must end with a null pointer, and both strings have to live until the spawn call
    // returns.
    const char* argv[] = {"socat", l.c_str(), t.c_str(), nullptr};
    if (posix_spawnp(&pid_, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
  }
  // The relay normally exits by itself once its connections close, so it gets up to 200 waits of
  // 10 ms, about two seconds. After that it is killed. Either way it is reaped with waitpid, so no
  // zombie process stays behind.
  ~Socat() {
    if (pid_ <= 0) return;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::uint16_t FreePort() {
  testutil::TcpListener l;  // closed again: socat takes the port
  return l.port();
}

// The relay needs a moment between being spawned and listening, and connections are refused until
// then. The loop pauses for up to 500 times 10 ms, about five seconds, before it gives up with -1.
int ConnectWithRetry(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = testutil::ConnectTcpFd(port);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // A send may take only part of the block, hence the loop. MSG_NOSIGNAL turns a broken
    // connection into an error return; otherwise SIGPIPE would end the whole test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

TEST(StreamOverSocat, RandomBytesArriveWhole) {
  if (system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat not installed";
  const std::size_t total = StreamBytes();
  // Both listeners are open before the relay starts, so its outgoing connection finds a port that
  // is ready.
  testutil::TcpListener relay_in;  // socat connects here
  testutil::TcpListener sink_l;
  std::uint16_t socat_port = FreePort();
  Socat socat(socat_port, relay_in.port());
  ASSERT_TRUE(socat.started());
  // Connecting must come before the accept below: socat dials its target only after a client has
  // reached it, so accepting first would block for good.
  int src_fd = ConnectWithRetry(socat_port);
  ASSERT_GE(src_fd, 0);
  int in_fd = relay_in.AcceptFd();
  ASSERT_GE(in_fd, 0);
  int out_fd = testutil::ConnectTcpFd(sink_l.port());
  int sink_fd = sink_l.AcceptFd();
  ASSERT_GE(sink_fd, 0);

  auto in = std::make_shared<SocketConn>(in_fd, net::SocketAddr::Kind::TCP);
  auto out = std::make_shared<SocketConn>(out_fd, net::SocketAddr::Kind::TCP);
  std::shared_ptr<Reader> reader = NewReader(in);
  // Checks that a plain TCP connection gets the vectored reader. The pointer does not own it and
  // is used at the end for the call counts, so the reader must live until then.
  auto* readv = dynamic_cast<ReadVReader*>(reader.get());
  ASSERT_NE(readv, nullptr);
  std::shared_ptr<Writer> writer = NewWriter(out);
  ASSERT_NE(dynamic_cast<BufferToBytesWriter*>(writer.get()), nullptr);
  // The limit equals eight full buffers of 8192 bytes, far less than the default stream, so both
  // copies have to work side by side.
  auto [pr, pw] = transport::pipe::New({transport::pipe::WithSizeLimit(64 * 1024)});

  // Each of these is written by a single thread and read by the main one only after the joins, so
  // no lock is needed.
  std::string sent_sha, got_sha;
  std::size_t sent = 0, got = 0;
  error up_err, down_err;
  // The end of the stream travels through the chain in order. The source shuts down its sending
  // side, socat passes that on, the first copy ends and closes the pipe, the second copy ends and
  // closes the outgoing socket, and the sink then reads zero. If one of these steps is left out,
  // the threads after it wait forever and the joins hang.
  std::thread source([&] {
    Sha256 sha;
    std::vector<std::uint8_t> block(256 * 1024);
    while (sent < total) {
      std::size_t n = std::min(block.size(), total - sent);
      RAND_bytes(block.data(), static_cast<int>(n));
      sha.Update(block.data(), n);
      // Stopping early leaves the sent count short, which the comparison with the total reports.
      if (!WriteAll(src_fd, block.data(), n)) break;
      sent += n;
    }
    sent_sha = sha.Final();
    ::shutdown(src_fd, SHUT_WR);
  });
  std::thread up([&, pw = pw] {
    up_err = Copy(*reader, *pw);
    // Closing only after the copy has returned lets the other side drain the pipe before it sees
    // the end.
    pw->Close();
  });
  std::thread down([&, pr = pr] {
    down_err = Copy(*pr, *writer);
    out->Close();
  });
  std::thread sink([&] {
    Sha256 sha;
    std::vector<std::uint8_t> block(256 * 1024);
    for (;;) {
      ssize_t n = ::read(sink_fd, block.data(), block.size());
      // An error ends the loop just like the end of the stream; missing bytes then show in the
      // count and the digest.
      if (n <= 0) break;
      sha.Update(block.data(), static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
    }
    got_sha = sha.Final();
  });
  source.join();
  up.join();
  down.join();
  sink.join();
  // Closed only after the joins, because the first copy reads from it until the end.
  in->Close();
  ::close(src_fd);
  ::close(sink_fd);

  EXPECT_EQ(up_err, nullptr);
  EXPECT_EQ(down_err, nullptr);
  EXPECT_EQ(sent, total);
  EXPECT_EQ(got, total);
  EXPECT_EQ(got_sha, sent_sha);
  // Bulk traffic must drive the batch through 2 and 4 up to 8 buffers a call.
  const auto& by = readv->ReadsByBatch();
  std::uint64_t calls = 0;
  std::cout << "[ readv    ] " << total << " bytes, sha256 " << got_sha << "\n[ readv    ] calls by batch:";
  // The index is the number of buffers offered, so it starts at 1 and includes the maximum.
  for (std::uint32_t k = 1; k <= kMaxReadVBuffers; ++k) {
    calls += by[k];
    std::cout << " " << k << ":" << by[k];
  }
  std::cout << "\n";
  EXPECT_GT(by[2], 0u);
  EXPECT_GT(by[4], 0u);
  EXPECT_GT(by[8], 0u);
  // Batches other than powers of two come only after a partly used read.
  EXPECT_GT(calls, 0u);
}

}  // namespace
}  // namespace korrin::common::buf
