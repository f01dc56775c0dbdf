// Arbitrary server bytes as a DNS-over-TCP reply stream, delivered in small
// reads: the reader never crashes, a body it hands on has exactly the length
// its prefix claimed, and a failure hands on nothing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/dns/dnscommon.h"
#include "app/dns/nameserver_tcp.h"

namespace {

class Trickle final : public korrin::io::Reader {
 public:
  Trickle(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  korrin::io::IOResult Read(std::span<std::uint8_t> p) override {
    if (at_ == n_) return {0, korrin::io::ErrEOF()};
    // The first byte sets the read size, so that splits are explored too.
    std::size_t step = std::min({p.size(), n_ - at_, std::size_t{1} + (d_[0] % 7)});
    std::copy_n(d_ + at_, step, p.data());
    at_ += step;
    return {step, nullptr};
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_, at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korrin;
  Trickle r(data, size);
  app::dns::TCPReply got = app::dns::ReadTCPReply(r);
  if (got.failure) {
    if (!got.body.empty() || !got.cause) std::abort();
    return 0;
  }
  if (size < 2 || got.body.size() != ((std::size_t{data[0]} << 8) | data[1])) std::abort();
  if (!std::equal(got.body.begin(), got.body.end(), data + 2)) std::abort();
  (void)app::dns::parseResponse(got.body);
  return 0;
}
