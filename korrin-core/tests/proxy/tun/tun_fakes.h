/*
 * Builds complete IPv4 and IPv6 packets in memory and supplies a device backed by two queues in
 * place of a real interface. The UDP, ICMP and TCP builders lay out their message with a zero
 * checksum field and hand it to IPPacket, which fills in the sum and wraps it. A test queues such
 * packets on FakeTun for the stack to read, then inspects what the stack wrote. One mutex and one
 * condition variable serve both directions.
 */
#pragma once

// Fakes and packet builders of the stack tests. The builders compute their
// checksums with a plain word-by-word sum of their own, so that the codec is
// checked against a second implementation.

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "proxy/tun/ip.h"
#include "proxy/tun/tun.h"

namespace korrin::proxy::tun::testing {

using Bytes = std::vector<std::uint8_t>;

// The checksum field must still be zero in the input. For ff ff 00 02 the sum is 0x10001, which
// folds to 0x0002 and gives 0xfffd.
inline std::uint16_t NaiveChecksum(const Bytes& b) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    std::uint32_t w = std::uint32_t{b[i]} << 8;
    // An odd last byte counts as the high half of a word padded with zero.
    if (i + 1 < b.size()) w |= b[i + 1];
    s += w;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
  }
  return static_cast<std::uint16_t>(~s);
}

inline IP V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t x[4] = {a, b, c, d};
  return IP::V4(x);
}
// fd00::<last>
inline IP V6(std::uint8_t last) {
  std::uint8_t x[16] = {0xfd};
  x[15] = last;
  return IP::V6(x);
}

inline void Be16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// Both forms have an even length, 12 bytes for IPv4 and 40 for IPv6, so the message appended after
// them stays aligned to 16-bit words. The length is that of the transport message alone, and both
// addresses must be of one family.
inline Bytes Pseudo(const IP& s, const IP& d, std::uint8_t proto, std::size_t len) {
  Bytes p(s.bytes().begin(), s.bytes().end());
  p.insert(p.end(), d.bytes().begin(), d.bytes().end());
  if (s.v4) {
    p.insert(p.end(), {0, proto, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  } else {
    p.insert(p.end(), {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                       static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 0, 0, 0,
                       proto});
  }
  return p;
}

// An IP packet around a transport message, the checksums filled in.
// checksum_at: where the transport checksum goes (none for SIZE_MAX).
inline Bytes IPPacket(const IP& s, const IP& d, std::uint8_t proto, Bytes transport,
                      std::size_t checksum_at, bool pseudo = true) {
  if (checksum_at != SIZE_MAX) {
    Bytes sum = pseudo ? Pseudo(s, d, proto, transport.size()) : Bytes();
    sum.insert(sum.end(), transport.begin(), transport.end());
    Be16(transport, checksum_at, NaiveChecksum(sum));
  }
  Bytes p;
  if (s.v4) {
    p.assign(20, 0);
    p[0] = 0x45;
    // IPv4 counts its own 20 bytes in this length, while the IPv6 field below counts only what
    // follows the header.
    Be16(p, 2, static_cast<std::uint16_t>(20 + transport.size()));
    p[8] = 64;
    p[9] = proto;
    std::memcpy(&p[12], s.b.data(), 4);
    std::memcpy(&p[16], d.b.data(), 4);
    // Has to come after every other header field is set, because the sum covers all 20 bytes.
    Be16(p, 10, NaiveChecksum(p));
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    Be16(p, 4, static_cast<std::uint16_t>(transport.size()));
    p[6] = proto;
    p[7] = 64;
    std::memcpy(&p[8], s.b.data(), 16);
    std::memcpy(&p[24], d.b.data(), 16);
  }
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

inline Bytes UDPPacket(const IP& s, std::uint16_t sp, const IP& d, std::uint16_t dp,
                       const Bytes& body) {
  Bytes u(8);
  Be16(u, 0, sp);
  Be16(u, 2, dp);
  // The length includes the UDP header: a 5-byte body gives 13.
  Be16(u, 4, static_cast<std::uint16_t>(8 + body.size()));
  u.insert(u.end(), body.begin(), body.end());
  return IPPacket(s, d, 17, u, 6);
}

inline Bytes ICMPEcho(const IP& s, const IP& d, std::uint16_t id, std::uint16_t seq,
                      const Bytes& data) {
  Bytes m(8);
  m[0] = s.v4 ? 8 : 128;
  Be16(m, 4, id);
  Be16(m, 6, seq);
  m.insert(m.end(), data.begin(), data.end());
  // ICMP over IPv4 sums only its own message, while ICMPv6 includes the pudo header, hence the
  // last argument.
  return IPPacket(s, d, s.v4 ? 1 : 58, m, 2, !s.v4);
}

inline Bytes TCPSegmentBytes(const IP& s, std::uint16_t sp, const IP& d, std::uint16_t dp,
                             std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                             const Bytes& payload = {}) {
  Bytes t(20);
  Be16(t, 0, sp);
  Be16(t, 2, dp);
  Be16(t, 4, static_cast<std::uint16_t>(seq >> 16));
  Be16(t, 6, static_cast<std::uint16_t>(seq));
  Be16(t, 8, static_cast<std::uint16_t>(ack >> 16));
  Be16(t, 10, static_cast<std::uint16_t>(ack));
  // The header length sits in the high four bits, in 32-bit words: 5 means 20 bytes, no options.
  t[12] = 5 << 4;
  t[13] = flags;
  Be16(t, 14, 65535);
  t.insert(t.end(), payload.begin(), payload.end());
  return IPPacket(s, d, 6, t, 16);
}

// A device that keeps what the stack writes and reads what a test queues.
class FakeTun final : public Tun {
 public:
  error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Wakes a reader blocked in ReadPacket, which would otherwise wait forever.
    cv_.notify_all();
    return nullptr;
  }
  Result<int> Index() override { return 1; }
  Result<std::string> Name() override { return std::string("utun9"); }
  Result<std::span<std::uint8_t>> ReadPacket(std::span<std::uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
    // Reached only after Close, and only once the queue is drained, so packets queued earlier are
    // still delivered first.
    if (in_.empty()) return MakeError("closed");
    Bytes p = std::move(in_.front());
    in_.pop_front();
    // buf must have room for the whole packet; the size is not checked here.
    std::memcpy(buf.data(), p.data(), p.size());
    return buf.first(p.size());
  }
  error Start() override { return nullptr; }
  error WritePacket(std::span<const std::uint8_t> h, std::span<const std::uint8_t> p) override {
    std::lock_guard lk(mu_);
    // Returns before recording, so a failed write never shows up in Written or counts towards
    // WaitWritten.
    if (fail_writes_) return MakeError("device gone");
    // Header and payload are joined, so tests see one contiguous packet however the stack split
    // it.
    Bytes b(h.begin(), h.end());
    b.insert(b.end(), p.begin(), p.end());
    out_.push_back(std::move(b));
    // Readers and WaitWritten share the condition variable, so waking just one thread could pick
    // the wrong one.
    cv_.notify_all();
    return nullptr;
  }

  void Queue(Bytes p) {
    std::lock_guard lk(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }
  std::vector<Bytes> Written() {
    std::lock_guard lk(mu_);
    return out_;
  }
  // Waits (up to 5 s) until n packets were written.
  std::vector<Bytes> WaitWritten(std::size_t n) {
    std::unique_lock lk(mu_);
    // A timeout is not reported: the caller gets whatever was written and must check the count
    // itself.
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return out_.size() >= n; });
    return out_;
  }
  void Clear() {
    // Also restarts the count that WaitWritten compares with n.
    std::lock_guard lk(mu_);
    out_.clear();
  }
  void FailWrites(bool f) {
    std::lock_guard lk(mu_);
    fail_writes_ = f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> in_;
  std::vector<Bytes> out_;
  bool closed_ = false;
  bool fail_writes_ = false;
};

}  // namespace korrin::proxy::tun::testing
