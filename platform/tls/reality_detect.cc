#include "platform/tls/reality_detect.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/sync/sync.h"
#include "platform/tls/client.h"
#include "platform/tls/presets.h"

namespace tivane::platform::tls {
namespace {

using Clock = std::chrono::steady_clock;

// Counts the bytes the record layer takes from the site, so that the length
// of each record it opens shows as the difference before and after.
class CountingTransport final : public Transport {
 public:
  explicit CountingTransport(Transport& inner) : inner_(inner) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    auto n = inner_.Read(out);
    if (n.ok()) read_ += *n;
    return n;
  }
  Status Write(std::span<const uint8_t> data) override { return inner_.Write(data); }
  void SetDeadline(Deadline d) override { inner_.SetDeadline(d); }
  void Shutdown() override { inner_.Shutdown(); }
  Status CloseWrite() override { return inner_.CloseWrite(); }
  uint64_t read() const { return read_; }

 private:
  Transport& inner_;
  uint64_t read_ = 0;
};

// Record bytes consumed so far: read from the site, less those still buffered.
uint64_t Consumed(const CountingTransport& t, Client& client) {
  return t.read() - client.records().buffered_input().size();
}

// Reads records after the handshake without the client's Read, which would
// hide where one record ends and the next begins.
Result<std::vector<uint16_t>> ReadPostHandshake(CountingTransport& t, Client& client, Deadline until) {
  std::vector<uint16_t> lens;
  t.SetDeadline(until);
  while (lens.size() < kMaxPostHandshakeRecords) {
    uint64_t before = Consumed(t, client);
    auto rec = client.records().ReadRecord();
    if (!rec.ok()) {
      Code c = rec.err().code();
      // The wait ending, or the site hanging up, ends the list.
      if (c == Code::kTimeout || c == Code::kEof) break;
      return Error(c, "reading the records after the handshake: " + rec.err().message());
    }
    if (rec->type != ContentType::kHandshake) break;
    lens.push_back(static_cast<uint16_t>(Consumed(t, client) - before - kRecordHeaderSize));
  }
  return lens;
}

struct Table {
  sync::Mutex mu;
  std::map<std::pair<std::string, std::string>, std::vector<uint16_t>> lens GUARDED_BY(mu);
};

Table& TheTable() {
  static Table* t = new Table();  // never destroyed: tasks may still store at exit
  return *t;
}

}  // namespace

Result<std::vector<uint16_t>> ProbePostHandshakeRecordLens(const RealityServerConfig& config,
                                                           const std::string& server_name,
                                                           const DetectLimits& limits) {
  auto site = config.dial ? config.dial(config.type, config.dest)
                          : DialRealityDest(config.type, config.dest, Clock::now() + limits.dial);
  if (!site.ok()) return site.err();
  CountingTransport counted(**site);
  HelloOptions options;
  options.server_name = server_name;
  auto hello = BuildClientHello(DefaultPreset(), options);
  if (!hello.ok()) return hello.err();
  ClientConfig tls;
  tls.min_version = kTls13;
  // Only the site's records matter here, not whom its certificate names.
  tls.verify.skip_chain_check = true;
  Client client(counted, std::move(tls), std::move(*hello));
  HandshakeLimits hl;
  hl.deadline = Clock::now() + limits.handshake;
  Status s = client.Handshake(hl);
  if (!s.ok()) return s;
  auto lens = ReadPostHandshake(counted, client, Clock::now() + limits.records);
  client.SuppressCloseNotify();
  (void)client.Close();
  return lens;
}

std::vector<DetectFailure> DetectPostHandshakeRecordLens(const RealityServerConfig& config,
                                                         const DetectLimits& limits) {
  std::vector<DetectFailure> failures;
  for (const std::string& name : config.server_names) {
    auto lens = ProbePostHandshakeRecordLens(config, name, limits);
    if (!lens.ok()) {
      failures.push_back({name, lens.err()});
    } else if (!StoreDetectedRecordLens(config.dest, name, *lens)) {
      failures.push_back({name, Error(Code::kInternal, "the table of detected targets is full")});
    }
  }
  return failures;
}

std::optional<std::vector<uint16_t>> DetectedRecordLens(const std::string& dest, const std::string& server_name) {
  Table& t = TheTable();
  sync::MutexLock lock(t.mu);
  auto it = t.lens.find({dest, server_name});
  if (it == t.lens.end()) return std::nullopt;
  return it->second;
}

bool StoreDetectedRecordLens(const std::string& dest, const std::string& server_name,
                             std::span<const uint16_t> lens) {
  std::vector<uint16_t> kept(lens.begin(), lens.begin() + std::min(lens.size(), kMaxPostHandshakeRecords));
  Table& t = TheTable();
  sync::MutexLock lock(t.mu);
  auto key = std::make_pair(dest, server_name);
  auto it = t.lens.find(key);
  if (it != t.lens.end()) {
    it->second = std::move(kept);
    return true;
  }
  if (t.lens.size() >= kMaxDetectedTargets) return false;
  t.lens.emplace(std::move(key), std::move(kept));
  return true;
}

void ClearDetectedRecordLens() {
  Table& t = TheTable();
  sync::MutexLock lock(t.mu);
  t.lens.clear();
}

}  // namespace tivane::platform::tls
