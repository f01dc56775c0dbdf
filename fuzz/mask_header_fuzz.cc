// A run of datagram headers over whatever arrives, with header kinds that
// claim arbitrary lengths (the kinds are not ours). Invariants beyond "no
// crash": a read never reports more than the caller's buffer nor more than
// arrived past the headers; a write reports the payload or nothing, and never
// hands the socket more than the header buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log/log.h"
#include "transport/internet/finalmask/finalmask.h"

namespace fm = korrin::transport::internet::finalmask;
namespace net = korrin::common::net;
using korrin::error;
using korrin::MakeError;
using korrin::Result;

namespace {

// Drop lines are expected by the thousand; they are not the point here.
struct Silent final : korrin::common::log::Handler {
  void Handle(std::shared_ptr<const korrin::common::log::Message>) override {}
};

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t U8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

// Answers with lengths taken from the input; checks only that it was given its size.
class WildHeader final : public net::PacketConn, public fm::Header {
 public:
  WildHeader(std::size_t size, std::size_t read_len, std::size_t write_len, bool fails)
      : size_(size), read_len_(read_len), write_len_(write_len), fails_(fails) {}
  std::size_t Size() const override { return size_; }
  Result<std::size_t> WriteHeader(std::span<std::uint8_t> region) override {
    if (region.size() < size_) std::abort();
    std::memset(region.data(), 0x5a, size_);
    if (fails_) return error(MakeError("refused"));
    return write_len_ ? write_len_ : region.size();
  }
  Result<std::size_t> ReadHeader(std::span<const std::uint8_t> view) override {
    if (view.size() < size_) std::abort();
    if (fails_) return error(MakeError("refused"));
    return read_len_ ? read_len_ : view.size() - size_;
  }
  net::ReadFromResult ReadFrom(std::span<std::uint8_t>) override { return {0, {}, MakeError("header")}; }
  korrin::io::IOResult WriteTo(std::span<const std::uint8_t>, const net::SocketAddr&) override { return {0, nullptr}; }
  error Close() override { return nullptr; }
  net::SocketAddr LocalAddr() const override { return {}; }
  error SetDeadline(korrin::common::clock::TimePoint) override { return nullptr; }
  error SetReadDeadline(korrin::common::clock::TimePoint) override { return nullptr; }
  error SetWriteDeadline(korrin::common::clock::TimePoint) override { return nullptr; }

 private:
  std::size_t size_, read_len_, write_len_;
  bool fails_;
};

// Gives the datagram once, then fails; keeps the largest write.
class OneDatagram final : public net::PacketConn {
 public:
  explicit OneDatagram(std::vector<std::uint8_t> d) : d_(std::move(d)) {}
  net::ReadFromResult ReadFrom(std::span<std::uint8_t> p) override {
    if (given_) return {0, {}, MakeError("no more")};
    given_ = true;
    std::size_t n = std::min(p.size(), d_.size());
    if (n) std::memcpy(p.data(), d_.data(), n);
    return {n, {}, nullptr};
  }
  korrin::io::IOResult WriteTo(std::span<const std::uint8_t> p, const net::SocketAddr&) override {
    if (p.size() > fm::kHeaderBufferSize) std::abort();
    return {p.size(), nullptr};
  }
  error Close() override { return nullptr; }
  net::SocketAddr LocalAddr() const override { return {}; }
  error SetDeadline(korrin::common::clock::TimePoint) override { return nullptr; }
  error SetReadDeadline(korrin::common::clock::TimePoint) override { return nullptr; }
  error SetWriteDeadline(korrin::common::clock::TimePoint) override { return nullptr; }
  std::size_t arrived() const { return d_.size(); }

 private:
  std::vector<std::uint8_t> d_;
  bool given_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    korrin::common::log::RegisterHandler(std::make_shared<Silent>());
    return true;
  }();
  (void)quiet;
  Input in{data, size};
  std::size_t count = 1 + in.U8() % 4;
  std::vector<std::size_t> sizes;
  std::vector<std::shared_ptr<fm::Header>> headers;
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t s = in.U8() % 16;
    std::size_t read_len = in.U8() % 4 == 0 ? in.U8() * 17u : 0;
    std::size_t write_len = in.U8() % 4 == 0 ? in.U8() * 19u : 0;
    bool fails = in.U8() % 16 == 0;
    sizes.push_back(s);
    total += s;
    headers.push_back(std::make_shared<WildHeader>(s, read_len, write_len, fails));
  }
  std::size_t caller = in.U8() % 2 ? 8 : fm::kHeaderBufferSize;
  auto sock = std::make_shared<OneDatagram>(std::vector<std::uint8_t>(in.p, in.p + in.n));
  fm::headerManagerConn conn(sock, sizes, headers);

  std::vector<std::uint8_t> buf(caller);
  net::ReadFromResult r = conn.ReadFrom(buf);
  if (!r.err && (r.n > caller || r.n + total > sock->arrived())) std::abort();

  std::vector<std::uint8_t> payload(in.p, in.p + in.n);
  korrin::io::IOResult w = conn.WriteTo(payload, {});
  if (w.n != 0 && w.n != payload.size()) std::abort();
  return 0;
}
