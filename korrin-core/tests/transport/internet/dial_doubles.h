/*
 * Replaces the network side of a dial with objects that answer from data the test supplies and
 * remember what they were asked. The DNS, dialer, record and echo doubles keep their logs under a
 * mutex, and the accessors return copies taken under it, so a test may read them while a dial runs
 * on another thread. The public fields of ScriptedRecords and the map in TagManager are not
 * locked, so a test fills them before it dials.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/buf/io.h"
#include "common/common.h"
#include "common/session/session.h"
#include "features/dns/dns.h"
#include "features/outbound/outbound.h"
#include "platform/sync/sync.h"
#include "transport/internet/dns_records.h"
#include "transport/internet/system_dialer.h"

// Stand-ins for what the dial path reaches through: the core's DNS client,
// the outbound manager, the system dialer and the SRV/TXT resolver.
namespace korrin::transport::internet::testing {

// Answers by the families asked: key "4", "6", "46" or "" (neither).
// Records each query's key in order.
class ScriptedDNS final : public features::dns::Client {
 public:
  explicit ScriptedDNS(std::map<std::string, features::dns::LookupResult> answers = {})
      : answers_(std::move(answers)) {}
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  features::dns::LookupResult LookupIP(const std::string& domain,
                                       const features::dns::IPOption& o) override {
    // Both flags set give "46", IPv4 alone "4", IPv6 alone "6" and neither the empty key.
    std::string key = std::string(o.IPv4Enable ? "4" : "") + (o.IPv6Enable ? "6" : "");
    tivane::platform::sync::MutexLock lock(mu_);
    // Key and domain are appended under one lock, so entry i of Queries() and entry i of Domains()
    // belong to the same lookup.
    queries_.push_back(key);
    domains_.push_back(domain);
    // The dial path must not ask for fake addresses. A breach fails the running test, but the
    // lookup still answers.
    EXPECT_FALSE(o.FakeEnable);
    auto it = answers_.find(key);
    // A key without a script yields a result with no addresses and no error; a DNS failure has to
    // be scripted explicitly.
    return it == answers_.end() ? features::dns::LookupResult{} : it->second;
  }
  std::vector<std::string> Queries() {
    tivane::platform::sync::MutexLock lock(mu_);
    return queries_;
  }
  std::vector<std::string> Domains() {
    tivane::platform::sync::MutexLock lock(mu_);
    return domains_;
  }

 private:
  std::map<std::string, features::dns::LookupResult> answers_;
  tivane::platform::sync::Mutex mu_;
  std::vector<std::string> queries_ GUARDED_BY(mu_);
  std::vector<std::string> domains_ GUARDED_BY(mu_);
};

// Builds a successful answer that keeps the addresses in the order given.
inline features::dns::LookupResult IPs(std::initializer_list<const char*> texts) {
  features::dns::LookupResult r;
  for (const char* t : texts) r.ips.push_back(net::ParseAddress(t));
  return r;
}

// A connection that goes nowhere.
struct NullConn final : net::Conn {
  // Reads end at once and writes claim the whole span, so code that uses this connection never
  // blocks on it.
  io::IOResult Read(std::span<std::uint8_t>) override { return {0, io::ErrEOF()}; }
  io::IOResult Write(std::span<const std::uint8_t> p) override { return {p.size(), nullptr}; }
  error Close() override { return nullptr; }
  net::SocketAddr LocalAddr() const override { return {}; }
  net::SocketAddr RemoteAddr() const override { return {}; }
  error SetDeadline(clock::TimePoint) override { return nullptr; }
  error SetReadDeadline(clock::TimePoint) override { return nullptr; }
  error SetWriteDeadline(clock::TimePoint) override { return nullptr; }
};

// Records every dial; addresses listed in `refuse` fail, all others connect.
class RecordingDialer final : public SystemDialer {
 public:
  // settings is the caller's pointer, kept so that tests can compare identity. It may be
  // dereferenced only while the caller's SocketConfig lives.
  struct Call {
    net::Address source;
    net::Destination dest;
    const SocketConfig* settings;
  };
  explicit RecordingDialer(std::vector<std::string> refuse = {}) : refuse_(std::move(refuse)) {}
  net::Address DestIpAddress() override { return {}; }
  Result<std::shared_ptr<net::Conn>> Dial(const Context&, const net::Address& source,
                                          const net::Destination& dest,
                                          const SocketConfig* settings) override {
    tivane::platform::sync::MutexLock lock(mu_);
    // Recorded before the refusal check, so refused attempts count in Calls() too.
    calls_.push_back({source, dest, settings});
    for (const auto& r : refuse_) {
      if (dest.Address.String() == r) return error(MakeError("refused " + r));
    }
    return std::shared_ptr<net::Conn>(std::make_shared<NullConn>());
  }
  std::vector<Call> Calls() {
    tivane::platform::sync::MutexLock lock(mu_);
    return calls_;
  }

 private:
  std::vector<std::string> refuse_;
  tivane::platform::sync::Mutex mu_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
};

// Fixed records; records each lookup as "srv service proto name" or "txt name".
class ScriptedRecords final : public RecordResolver {
 public:
  std::vector<SRVRecord> srv;
  std::vector<std::string> txt;
  error fail;  // every lookup fails with it when set

  Result<std::vector<SRVRecord>> LookupSRV(const Context&, std::string_view service,
                                           std::string_view proto,
                                           std::string_view name) override {
    // Noted before the failure check, so a test can tell a lookup that failed from one that was
    // never made.
    Note("srv " + std::string(service) + " " + std::string(proto) + " " + std::string(name));
    if (fail) return fail;
    return srv;
  }
  Result<std::vector<std::string>> LookupTXT(const Context&, std::string_view name) override {
    Note("txt " + std::string(name));
    if (fail) return fail;
    return txt;
  }
  std::vector<std::string> Lookups() {
    tivane::platform::sync::MutexLock lock(mu_);
    return lookups_;
  }

 private:
  void Note(std::string s) {
    tivane::platform::sync::MutexLock lock(mu_);
    lookups_.push_back(std::move(s));
  }
  tivane::platform::sync::Mutex mu_;
  std::vector<std::string> lookups_ GUARDED_BY(mu_);
};

// Echoes every buffer of a flow back, and remembers the context it served.
class EchoHandler final : public features::outbound::Handler {
 public:
  explicit EchoHandler(std::string tag) : tag_(std::move(tag)) {}
  std::string Tag() const override { return tag_; }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  common::serial::TypedMessage SenderSettings() const override { return {}; }
  common::serial::TypedMessage ProxySettings() const override { return {}; }

  // Blocks its caller until the flow ends, so the dial path has to run it apart from the thread
  // that uses the connection.
  void Dispatch(const Context& ctx, transport::Link link) override {
    {
      tivane::platform::sync::MutexLock lock(mu_);
      ctx_ = ctx;
      started_ = true;
    }
    cv_.notify_all();
    for (;;) {
      common::buf::ReadResult r = link.Reader->ReadMultiBuffer();
      // Data that arrives together with an error is echoed before the loop looks at the error, so
      // the last buffer of a flow is not lost. A failed write ends the flow as well.
      if (!r.mb.empty() && link.Writer->WriteMultiBuffer(std::move(r.mb))) break;
      if (r.err) break;
    }
    // Closing the writer tells the other side that the echo is over; a writer that is not Closable
    // is left alone.
    if (auto c = std::dynamic_pointer_cast<common::Closable>(link.Writer)) (void)c->Close();
    {
      tivane::platform::sync::MutexLock lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  // The served context once Dispatch has begun.
  Context AwaitStart() {
    tivane::platform::sync::MutexLock lock(mu_);
    // The predicate also covers a Dispatch that began before this wait. After 10 seconds without
    // one, an empty context is returned. The flags are never reset, so each flow needs its own
    // handler.
    cv_.wait_for(lock, std::chrono::seconds(10), [&]() REQUIRES(mu_) { return started_; });
    return ctx_;
  }
  // False means that Dispatch was still running, or had not run, after 10 seconds.
  bool AwaitEnd() {
    tivane::platform::sync::MutexLock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&]() REQUIRES(mu_) { return ended_; });
  }

 private:
  std::string tag_;
  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar cv_;
  Context ctx_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
};

// Holds handlers by tag; nothing else.
class TagManager final : public features::outbound::Manager {
 public:
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  error AddHandler(const Context&, std::shared_ptr<features::outbound::Handler> h) override {
    // std::move is only a cast here, and the pointer is moved inside the assignment, after
    // h->Tag() has been read. A second handler with the same tag replaces the first.
    handlers_[h->Tag()] = std::move(h);
    return nullptr;
  }
  // With no default to fall back on, a handler can be found only by its tag.
  std::shared_ptr<features::outbound::Handler> GetDefaultHandler() override { return nullptr; }
  std::shared_ptr<features::outbound::Handler> GetHandler(const std::string& tag) override {
    auto it = handlers_.find(tag);
    return it == handlers_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<features::outbound::Handler>> ListHandlers(const Context&) override {
    return {};
  }
  error RemoveHandler(const Context&, const std::string&) override { return nullptr; }

 private:
  std::map<std::string, std::shared_ptr<features::outbound::Handler>> handlers_;
};

}  // namespace korrin::transport::internet::testing
