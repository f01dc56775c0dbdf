// The recorder's stored document, read back from the settings file. Invariants:
// loading never throws; what loads has only current-length histograms and
// writes back to a document that loads to the same records; a recorder over
// it keeps its bounds through a connection and a batch.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "TivaneKit/reliability.h"

using namespace tivane::kit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto doc = ReliabilityRecorder::load(bytes);
  for (const auto& c : doc.counts) {
    if (!c.hasCurrentBuckets()) std::abort();
  }
  if (doc.today && !doc.today->hasCurrentBuckets()) std::abort();

  auto again = ReliabilityRecorder::load(encodeJson(doc));
  // lastSend travels as seconds since 2001 and may move by a rounding step.
  if (doc.lastSend.has_value() != again.lastSend.has_value()) std::abort();
  if (doc.lastSend && std::abs(doc.lastSend->seconds - again.lastSend->seconds) >
                          1e-3 * (1 + std::abs(doc.lastSend->seconds))) {
    std::abort();
  }
  again.lastSend = doc.lastSend;
  if (!(again == doc)) std::abort();

  MemoryDefaults store;
  store.set(ReliabilityRecorder::kDefaultsKey, bytes);
  double now = 1767225600;
  ReliabilityRecorder rec(
      store, [&] { return Date{now}; }, [] { return std::string("1.4.0"); });
  rec.attemptStarted(ReliabilityOrigin::user);
  rec.connected("sg", "sg-1");
  now += 4000;
  rec.dropped(DropReason::health, "x", std::nullopt, std::nullopt, false);
  if (auto b = rec.batchDue("macos")) {
    if (b->entries.size() > ReliabilityBatch::kMaxEntries) std::abort();
    rec.answered(b->batch, ReliabilityAnswer::accepted);
  }
  if (rec.stored().events.size() > ReliabilityRecorder::kMaxEvents) std::abort();
  for (const auto& e : rec.stored().events) {
    if (e.ms && (*e.ms < 0 || *e.ms > ReliabilityEvent::kMaxMs)) std::abort();
  }
  return 0;
}
