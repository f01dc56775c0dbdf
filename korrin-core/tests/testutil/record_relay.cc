#include "testutil/record_relay.h"
#include "platform/sync/park.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace korrin::testutil {
namespace {

constexpr int kPollMs = 50;

// Splits a byte stream into records: (outer type, length field, payload) of
// each record completed by the bytes fed so far.
class Framer {
 public:
  template <class F>
  void Feed(const uint8_t* p, size_t n, F&& on_record) {
    buf_.insert(buf_.end(), p, p + n);
    size_t at = 0;
    while (buf_.size() - at >= 5) {
      size_t len = static_cast<size_t>(buf_[at + 3]) << 8 | buf_[at + 4];
      if (buf_.size() - at < 5 + len) break;
      on_record(buf_[at], static_cast<uint16_t>(len), buf_.data() + at + 5);
      at += 5 + len;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at));
  }

 private:
  std::vector<uint8_t> buf_;
};

// Waits for the socket to be readable or the stop; false on stop.
bool WaitReadable(int fd, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    if (tivane::platform::sync::Poll(&p, 1, kPollMs) > 0) return true;
  }
  return false;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

RecordRelay::RecordRelay(uint16_t upstream_port) : upstream_(upstream_port) {
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

RecordRelay::~RecordRelay() {
  loop_.request_stop();
  loop_.join();
}

std::vector<std::vector<uint16_t>> RecordRelay::Finished(size_t n, std::chrono::milliseconds timeout) {
  tivane::platform::sync::MutexLock lock(mu_);
  changed_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return finished_.size() >= n; });
  return finished_;
}

std::vector<std::vector<uint8_t>> RecordRelay::FirstClientRecords(
    size_t n, std::chrono::milliseconds timeout) {
  tivane::platform::sync::MutexLock lock(mu_);
  changed_.wait_for(lock, timeout,
                    [&]() REQUIRES(mu_) { return first_client_records_.size() >= n; });
  return first_client_records_;
}

void RecordRelay::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (auto client = listener_.Accept(kPollMs)) Serve(client->fd(), stop);
  }
}

void RecordRelay::Serve(int client, std::stop_token stop) {
  int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(upstream_);
  if (up < 0 || connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (up >= 0) close(up);
    return;
  }
  std::atomic<bool> client_finished{false}, client_closed{false};
  std::vector<uint16_t> after;
  std::vector<uint8_t> first;  // written by the client's pump only
  // Each direction ends at EOF and passes the half close on. It keeps
  // reading when its receiver has gone, so that nothing sent goes unseen.
  auto pump = [&](int from, int to, bool from_client) {
    Framer framer;
    bool forwarding = true;
    uint8_t buf[16384];
    while (WaitReadable(from, stop)) {
      ssize_t n = recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      // Taken before these bytes go on, so that anything the server says in
      // answer to the client's Finished is read with the flag set.
      bool counting = client_finished.load() && !client_closed.load();
      framer.Feed(buf, static_cast<size_t>(n),
                  [&](uint8_t type, uint16_t len, const uint8_t* payload) {
                    if (from_client && first.empty()) first.assign(payload, payload + len);
                    if (type != 23) return;
                    if (from_client) client_finished.store(true);
                    if (!from_client && counting) after.push_back(len);
                  });
      forwarding = forwarding && WriteAll(to, buf, static_cast<size_t>(n));
    }
    // What the server says once the client has left (its close_notify) is
    // no longer part of the handshake's aftermath.
    if (from_client) client_closed.store(true);
    shutdown(to, SHUT_WR);
  };
  {
    std::jthread down([&] { pump(up, client, false); });
    pump(client, up, true);
  }
  close(up);
  tivane::platform::sync::MutexLock lock(mu_);
  finished_.push_back(std::move(after));
  first_client_records_.push_back(std::move(first));
  changed_.notify_all();
}

}  // namespace korrin::testutil
