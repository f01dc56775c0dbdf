// Arbitrary bytes as a DNS answer on its way out of the resolver outbound:
// the inspection never crashes, counts at most one name per answer, never
// counts the same answer twice in a day, and the answer goes on unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "common/buf/buffer.h"
#include "common/buf/multi_buffer.h"
#include "common/clock/fake_clock.h"
#include "engine/blocked.h"

namespace {

using namespace tivane::engine;
namespace geodata = korrin::common::geodata;
namespace buf = korrin::common::buf;

geodata::Domain D(geodata::Domain::Type type, const char* value) {
  geodata::Domain d;
  d.set_type(type);
  d.set_value(value);
  return d;
}

// Takes the place of the next writer and keeps a copy of the bytes, to compare with the input.
class Capture final : public buf::Writer {
 public:
  korrin::error WriteMultiBuffer(buf::MultiBuffer mb) override {
    for (const auto& b : mb) {
      auto bytes = b->Bytes();
      got.insert(got.end(), bytes.begin(), bytes.end());
    }
    // mb belongs to this writer, so it is released here, after the copy.
    buf::ReleaseMulti(mb);
    return nullptr;
  }
  std::vector<std::uint8_t> got;
};

// Adds the three counts: "ads=1 trackers=0 malicious=0" gives 1. Text in another form aborts, so
// the fuzzer also notices a changed format.
long Total(const std::string& text) {
  long a = 0, t = 0, m = 0;
  if (std::sscanf(text.c_str(), "ads=%ld trackers=%ld malicious=%ld", &a, &t, &m) != 3) std::abort();
  return a + t + m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Very short rules, so that a few fuzzed bytes can already form a matching name.
  static const auto lists = std::make_shared<const blockLists>(blockLists{
      newSiteMatcher(std::vector{D(geodata::Domain::RootDomain, "a"), D(geodata::Domain::Substr, "ad"),
                                 D(geodata::Domain::Regex, "^x[0-9]")}),
      newSiteMatcher(std::vector{D(geodata::Domain::Full, "t"), D(geodata::Domain::RootDomain, "t")})});
  // Nothing here moves this clock, so both inspections of an input fall at the same time.
  static korrin::common::clock::FakeClock clock;
  if (size > buf::BufferSize) return 0;
  blockedCounters counters;
  auto capture = std::make_shared<Capture>();
  answerReader reader(capture, lists, clock, counters);
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, std::span<const std::uint8_t>(data, size));
  if (reader.WriteMultiBuffer(std::move(mb))) std::abort();
  if (capture->got != std::vector<std::uint8_t>(data, data + size)) std::abort();
  if (Total(counters.take()) > 1) std::abort();
  // The same bytes again, with the same counters: an answer counted a moment ago must now add
  // nothing. take has emptied the earlier count, so the total must be 0, not 1.
  inspectAnswer(std::span<const std::uint8_t>(data, size), lists.get(), clock.WallNow(), counters);
  if (Total(counters.take()) != 0) std::abort();
  return 0;
}
