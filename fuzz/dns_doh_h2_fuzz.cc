// Arbitrary server bytes through the DNS-over-HTTPS client's HTTP/2
// connection, answering one request: it never crashes or hangs, a response
// it accepts has a three-digit status and a body within the DNS bound.
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/dns/h2_client.h"
#include "common/context/context.h"
#include "platform/sync/sync.h"

namespace {

using namespace korrin;

// Hands the input to the client once its request has gone out, then ends.
class ScriptedConn final : public common::net::Conn {
 public:
  explicit ScriptedConn(std::vector<std::uint8_t> in) : in_(std::move(in)) {}
  io::IOResult Read(std::span<std::uint8_t> p) override {
    tivane::platform::sync::MutexLock lock(mu_);
    // The preface and the request are two writes.
    cv_.wait(lock, [&]() REQUIRES(mu_) { return writes_ >= 2 || closed_; });
    if (closed_ || off_ == in_.size()) return {0, io::ErrEOF()};
    std::size_t n = std::min(p.size(), in_.size() - off_);
    std::copy(in_.begin() + off_, in_.begin() + off_ + n, p.begin());
    off_ += n;
    return {n, nullptr};
  }
  io::IOResult Write(std::span<const std::uint8_t> p) override {
    tivane::platform::sync::MutexLock lock(mu_);
    ++writes_;
    cv_.notify_all();
    return {p.size(), nullptr};
  }
  error Close() override {
    tivane::platform::sync::MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return nullptr;
  }
  common::net::SocketAddr LocalAddr() const override { return {}; }
  common::net::SocketAddr RemoteAddr() const override { return {}; }
  error SetDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetReadDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetWriteDeadline(common::clock::TimePoint) override { return nullptr; }

 private:
  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar cv_;
  std::vector<std::uint8_t> in_ GUARDED_BY(mu_);
  std::size_t off_ GUARDED_BY(mu_) = 0;
  int writes_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto conn = std::make_shared<ScriptedConn>(std::vector<std::uint8_t>(data, data + size));
  auto c = app::dns::h2::Conn::Start(conn);
  if (!c.ok()) return 0;
  app::dns::h2::Request req;
  req.authority = "dns.test";
  req.path = "/dns-query";
  req.headers = {{"content-type", "application/dns-message"}};
  req.body.assign(12, 0);
  // The input ends the connection, so the exchange ends without a deadline.
  auto [ctx, cancel] = common::context::WithTimeout(Context(), std::chrono::seconds(10));
  auto r = (*c)->RoundTrip(ctx, req);
  cancel();
  if (r.ok() && (r->status < 0 || r->status > 999 || r->body.size() > app::dns::h2::kMaxBodySize)) std::abort();
  return 0;
}
