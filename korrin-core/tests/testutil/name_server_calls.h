#pragma once

// What the name-server tests share: lookups with a deadline, their answers
// as text, and a dispatcher that counts the flows a server opens.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <thread>

#include "app/dns/cache_controller.h"
#include "app/dns/server.h"
#include "testutil/log_capture.h"
#include "common/context/context.h"
#include "features/routing/dispatcher.h"

namespace korrin::testutil {

inline constexpr features::dns::IPOption kBoth{true, true, false};
inline constexpr features::dns::IPOption kV4{true, false, false};

inline std::vector<std::string> Texts(const features::dns::LookupResult& r) {
  std::vector<std::string> out;
  for (const auto& a : r.ips) out.push_back(a.String());
  return out;
}

inline features::dns::LookupResult Query(app::dns::Server& s, const std::string& name,
                                         features::dns::IPOption o,
                                         std::chrono::milliseconds t = std::chrono::seconds(5)) {
  auto [ctx, cancel] = common::context::WithTimeout(Context(), t);
  auto r = s.QueryIP(ctx, name, o);
  cancel();
  return r;
}

// A whole reply to the query: its id and question, one A record 192.0.2.9.
inline std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& q) {
  std::vector<std::uint8_t> m(q.begin(), q.end());
  // Drop the query's additional section (the OPT record): keep header + question.
  std::size_t i = 12;
  while (m[i] != 0) i += m[i] + 1;
  i += 5;
  m.resize(i);
  m[2] = 0x81;
  m[3] = 0x80;
  m[6] = 0, m[7] = 1, m[10] = 0, m[11] = 0;
  for (std::uint8_t b : {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 9}) m.push_back(b);
  return m;
}

inline std::vector<std::uint8_t> Framed(const std::vector<std::uint8_t>& m, std::size_t claimed) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(claimed >> 8), static_cast<std::uint8_t>(claimed)};
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

// The log line that holds text, waiting up to a second for the exchange's
// task to write it; empty when none came.
inline std::string AwaitLogLine(const LogCapture& logs, const std::string& text) {
  for (int i = 0; i < 100; ++i) {
    for (const auto& l : logs.Lines()) {
      if (l.find(text) != std::string::npos) return l;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// A scripted reply's outcome: the answer 192.0.2.9 (want empty), or a
// failed lookup whose failure was logged with want and nothing cached.
inline void ExpectScriptedOutcome(const LogCapture& logs, const features::dns::LookupResult& r,
                                  const std::string& want, app::dns::CacheController& cache) {
  if (want.empty()) {
    EXPECT_EQ(Texts(r), std::vector<std::string>{"192.0.2.9"});
    return;
  }
  EXPECT_TRUE(r.ips.empty());
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(AwaitLogLine(logs, want).empty()) << want;
  EXPECT_FALSE(cache.findRecords("host.example.test.").has_value());
}

class CountingDispatcher final : public features::routing::Dispatcher {
 public:
  explicit CountingDispatcher(std::shared_ptr<features::routing::Dispatcher> d) : d_(std::move(d)) {}
  Result<transport::Link> Dispatch(const Context& ctx, const common::net::Destination& dest) override {
    ++count;
    return d_->Dispatch(ctx, dest);
  }
  error DispatchLink(const Context& ctx, const common::net::Destination& dest, transport::Link link) override {
    return d_->DispatchLink(ctx, dest, std::move(link));
  }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  std::atomic<int> count{0};

 private:
  std::shared_ptr<features::routing::Dispatcher> d_;
};

}  // namespace korrin::testutil
