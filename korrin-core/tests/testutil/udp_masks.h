/*
 * Wraps datagram sockets in layers that change or drop what passes through them. A mask's two wrap
 * methods, for the client and the server side, return the layered socket; PacketConnOver forwards
 * whatever a layer does not override. HeaderMask differs: it takes no socket and returns a
 * TagHeader, which only fills and checks header bytes in the caller's buffers. RecordingPacketConn
 * can sit at the bottom in place of a network, fed and inspected by the test through its public
 * fields.
 */
#pragma once

// Datagram masks for tests (no mask kind ships): a XOR of every byte, the
// same opening its own socket, and a fixed header of one repeated tag.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/base/error_value.h"
#include "common/net/address.h"
#include "transport/internet/finalmask/finalmask.h"

namespace korrin::testutil {

using transport::internet::finalmask::Dialer;
using transport::internet::finalmask::HandleDial;
using transport::internet::finalmask::HandleListen;
using transport::internet::finalmask::Header;
using transport::internet::finalmask::HeaderConn;
using transport::internet::finalmask::ListenConfig;
using transport::internet::finalmask::UDPMask;
namespace net = common::net;

// A datagram socket that keeps what is written and replays queued datagrams.
class RecordingPacketConn final : public net::PacketConn {
 public:
  net::ReadFromResult ReadFrom(std::span<std::uint8_t> p) override {
    std::lock_guard lock(mu);
    // An empty queue fails at once instead of waiting, so a reading loop ends after the last
    // queued datagram.
    if (queue.empty()) return {0, {}, MakeError("closed")};
    std::string d = queue.front();
    queue.pop_front();
    // A short buffer cuts the datagram as a real socket does: 10 bytes read into 4 return 4, and
    // the other 6 are gone with the pop.
    size_t n = std::min(d.size(), p.size());
    std::memcpy(p.data(), d.data(), n);
    return {n, from, nullptr};
  }
  // The address is ignored. Each call adds one entry, so datagram boundaries can be checked.
  io::IOResult WriteTo(std::span<const std::uint8_t> p, const net::SocketAddr&) override {
    std::lock_guard lock(mu);
    written.emplace_back(p.begin(), p.end());
    return {p.size(), nullptr};
  }
  error Close() override {
    // Only a mark for the test to look at; ReadFrom and WriteTo do not consult it.
    closed = true;
    return nullptr;
  }
  net::SocketAddr LocalAddr() const override { return {}; }
  error SetDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetReadDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetWriteDeadline(common::clock::TimePoint) override { return nullptr; }
  // Guards queue and written; a test that touches them while other threads use the socket must
  // hold it too.
  std::mutex mu;
  std::deque<std::string> queue;
  std::vector<std::string> written;
  net::SocketAddr from =
      net::IPSocketAddr(net::SocketAddr::Kind::UDP, net::LoopbackIPv4().IPView(), 4000);
  bool closed = false;
};

// A datagram socket over another that passes everything on; masks in
// tests change what they need.
class PacketConnOver : public net::PacketConn {
 public:
  explicit PacketConnOver(std::shared_ptr<net::PacketConn> inner) : inner_(std::move(inner)) {}
  net::ReadFromResult ReadFrom(std::span<std::uint8_t> p) override { return inner_->ReadFrom(p); }
  io::IOResult WriteTo(std::span<const std::uint8_t> p, const net::SocketAddr& a) override {
    return inner_->WriteTo(p, a);
  }
  error Close() override { return inner_->Close(); }
  net::SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  error SetDeadline(common::clock::TimePoint t) override { return inner_->SetDeadline(t); }
  error SetReadDeadline(common::clock::TimePoint t) override { return inner_->SetReadDeadline(t); }
  error SetWriteDeadline(common::clock::TimePoint t) override {
    return inner_->SetWriteDeadline(t);
  }

 protected:
  // Must not be null: the forwarding methods use it unchecked.
  std::shared_ptr<net::PacketConn> inner_;
};

// XORs every byte of each datagram with key.
class XorPacketConn final : public PacketConnOver {
 public:
  XorPacketConn(std::shared_ptr<net::PacketConn> inner, std::uint8_t key)
      : PacketConnOver(std::move(inner)), key_(key) {}
  net::ReadFromResult ReadFrom(std::span<std::uint8_t> p) override {
    net::ReadFromResult r = inner_->ReadFrom(p);
    // Only the r.n bytes received are changed. The same operation masks and unmasks: with key
    // 0x55, 0x41 goes out as 0x14 and comes back as 0x41.
    for (size_t i = 0; i < r.n; ++i) p[i] ^= key_;
    return r;
  }
  io::IOResult WriteTo(std::span<const std::uint8_t> p, const net::SocketAddr& a) override {
    // The caller's bytes are const, so the XOR works on a copy. The length stays the same, so the
    // inner socket's count fits the caller's datagram.
    std::vector<std::uint8_t> out(p.begin(), p.end());
    for (auto& b : out) b ^= key_;
    return inner_->WriteTo(out, a);
  }

 private:
  std::uint8_t key_;
};

// Drops a share of the datagrams it sends (seeded, so that the loss is fixed
// for a given order of sending).
class LossyPacketConn final : public PacketConnOver {
 public:
  LossyPacketConn(std::shared_ptr<net::PacketConn> inner, int percent)
      : PacketConnOver(std::move(inner)), percent_(percent) {}
  io::IOResult WriteTo(std::span<const std::uint8_t> p, const net::SocketAddr& a) override {
    {
      std::lock_guard lk(mu_);
      // With percent 30, remainders 0 to 29 are dropped and 30 to 99 are sent; 0 drops nothing and
      // 100 everything. A dropped datagram is reported as fully sent, since a sender does not see
      // loss on a network either. The lock covers the generator alone and is released before the
      // inner send.
      if (static_cast<int>(rng_() % 100) < percent_) return {p.size(), nullptr};
    }
    return inner_->WriteTo(p, a);
  }

 private:
  int percent_;
  std::mutex mu_;
  // Every socket starts from the same seed, so two sockets with equal percent drop the same
  // positions in their own order of sending.
  std::minstd_rand rng_{7};
};

// Both ends' sockets lose percent of what they send.
class LossyMask final : public UDPMask {
 public:
  explicit LossyMask(int percent) : percent_(percent) {}
  Result<std::shared_ptr<net::PacketConn>> WrapPacketConnClient(std::shared_ptr<net::PacketConn> c,
                                                                const net::Destination*,
                                                                const Dialer*) override {
    // Each wrap makes a socket with its own generator, so traffic on one does not shift the losses
    // of another. Unlike XorMask, this needs a real c.
    return std::shared_ptr<net::PacketConn>(
        std::make_shared<LossyPacketConn>(std::move(c), percent_));
  }
  Result<std::shared_ptr<net::PacketConn>> WrapPacketConnServer(std::shared_ptr<net::PacketConn> c,
                                                                const net::SocketAddr*,
                                                                const ListenConfig*) override {
    return std::shared_ptr<net::PacketConn>(
        std::make_shared<LossyPacketConn>(std::move(c), percent_));
  }

 private:
  int percent_;
};

class XorMask : public UDPMask {
 public:
  explicit XorMask(std::uint8_t key) : key_(key) {}
  Result<std::shared_ptr<net::PacketConn>> WrapPacketConnClient(std::shared_ptr<net::PacketConn> c,
                                                                const net::Destination*,
                                                                const Dialer*) override {
    // Has to come before the move, which leaves c empty.
    got_conn = c != nullptr;
    return Wrap(std::move(c));
  }
  Result<std::shared_ptr<net::PacketConn>> WrapPacketConnServer(std::shared_ptr<net::PacketConn> c,
                                                                const net::SocketAddr*,
                                                                const ListenConfig*) override {
    got_conn = c != nullptr;
    return Wrap(std::move(c));
  }
  // Whether the latest wrap was handed a socket; it says nothing until one of the wrap methods has
  // run.
  bool got_conn = true;

 private:
  Result<std::shared_ptr<net::PacketConn>> Wrap(std::shared_ptr<net::PacketConn> c) {
    if (!c) c = std::make_shared<RecordingPacketConn>();  // a dialing mask's own socket
    return std::shared_ptr<net::PacketConn>(std::make_shared<XorPacketConn>(std::move(c), key_));
  }
  std::uint8_t key_;
};

// Wraps exactly as a XorMask with key 0x55 does; the two extra bases are the whole difference. A
// null connection is fine, as Wrap fills it in.
class DialingXorMask final : public XorMask, public HandleDial, public HandleListen {
 public:
  DialingXorMask() : XorMask(0x55) {}
};

// A header of `size` copies of tag; a datagram without it is refused.
class TagHeader final : public net::PacketConn, public Header {
 public:
  TagHeader(char tag, size_t size) : tag_(tag), size_(size) {}
  size_t Size() const override { return size_; }
  Result<size_t> WriteHeader(std::span<std::uint8_t> region) override {
    // The region must hold at least size_ bytes, as the fill does not check its length.
    std::memset(region.data(), tag_, size_);
    return region.size();
  }
  Result<size_t> ReadHeader(std::span<const std::uint8_t> view) override {
    // The view must hold at least size_ bytes; a shorter datagram has to be turned away before
    // this call.
    for (size_t i = 0; i < size_; ++i) {
      // Where char is signed, a tag of 0xF0 would compare as -16 and never equal the byte 240,
      // hence the cast.
      if (view[i] != static_cast<std::uint8_t>(tag_))
        return error(MakeError(std::string("no ") + tag_ + " header"));
    }
    // The length of what follows the header: a 10-byte view with a 4-byte header gives 6.
    return view.size() - size_;
  }
  // The wrap methods have to return a PacketConn, so these exist, but sending or receiving through
  // a header is refused with an error.
  net::ReadFromResult ReadFrom(std::span<std::uint8_t>) override {
    return {0, {}, MakeError("a header only")};
  }
  io::IOResult WriteTo(std::span<const std::uint8_t>, const net::SocketAddr&) override {
    return {0, MakeError("a header only")};
  }
  error Close() override { return nullptr; }
  net::SocketAddr LocalAddr() const override { return {}; }
  error SetDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetReadDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetWriteDeadline(common::clock::TimePoint) override { return nullptr; }

 private:
  char tag_;
  size_t size_;
};

class HeaderMask final : public UDPMask, public HeaderConn {
 public:
  HeaderMask(char tag, size_t size) : tag_(tag), size_(size) {}
  Result<std::shared_ptr<net::PacketConn>> WrapPacketConnClient(std::shared_ptr<net::PacketConn> c,
                                                                const net::Destination* d,
                                                                const Dialer* dl) override {
    // Refuses the call if even one of the three is set, so a test notices when a header mask is
    // treated like one that wraps a socket.
    if (c || d || dl) return error(MakeError("a header mask is given no connection"));
    return std::shared_ptr<net::PacketConn>(std::make_shared<TagHeader>(tag_, size_));
  }
  Result<std::shared_ptr<net::PacketConn>> WrapPacketConnServer(std::shared_ptr<net::PacketConn> c,
                                                                const net::SocketAddr* a,
                                                                const ListenConfig* l) override {
    if (c || a || l) return error(MakeError("a header mask is given no connection"));
    return std::shared_ptr<net::PacketConn>(std::make_shared<TagHeader>(tag_, size_));
  }

 private:
  char tag_;
  size_t size_;
};

}  // namespace korrin::testutil
