// Packing and unpacking a typical answer: www.example.com. A, answered with a
// CNAME, two A records and an OPT record (what a recursive resolver sends a
// stub). Items per second are messages per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/dns/edns.h"
#include "platform/dns/message.h"
#include "platform/dns/parser.h"

namespace {

namespace dns = tivane::platform::dns;

// Builds the message the benchmarks below share. MakeQuery supplies the question, then the header
// is turned into a response. The A records are owned by the CNAME's target, not by the name asked,
// as in a real alias chain.
dns::Message TypicalAnswer() {
  dns::Name www = *dns::Name::Parse("www.example.com.");
  dns::Name edge = *dns::Name::Parse("www.example.com.edgekey.net.");
  dns::Message m = dns::MakeQuery(0x1234, www, dns::Type::kA);
  m.header.response = true;
  m.header.recursion_available = true;
  m.answers = {
      {{www, dns::Type::kCNAME, dns::Class::kIN, 300}, dns::CNAMEData{edge}},
      {{edge, dns::Type::kA, dns::Class::kIN, 20}, dns::AData{{192, 0, 2, 10}}},
      {{edge, dns::Type::kA, dns::Class::kIN, 20}, dns::AData{{192, 0, 2, 11}}},
  };
  m.additionals = {dns::MakeOPT(dns::EDNS{})};
  return m;
}

void BM_PackAnswer(benchmark::State& state) {
  dns::Message m = TypicalAnswer();
  // One buffer serves the whole loop, so this measures encoding without allocating the output.
  // Even with no name compressed, the message takes about 186 bytes plus any EDNS options, well
  // under 512.
  std::vector<uint8_t> space(512);
  for (auto _ : state) {
    auto n = m.PackInto(space);
    benchmark::DoNotOptimize(n);
    // Makes the compiler treat the bytes written to the buffer as observed, so the writes cannot
    // be dropped.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(m.Pack()->size());
}
BENCHMARK(BM_PackAnswer);

// The same encoding, but each iteration also pays for the vector it returns.
void BM_PackAnswerToVector(benchmark::State& state) {
  dns::Message m = TypicalAnswer();
  for (auto _ : state) {
    auto packed = m.Pack();
    benchmark::DoNotOptimize(packed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackAnswerToVector);

void BM_UnpackAnswer(benchmark::State& state) {
  std::vector<uint8_t> bytes = *TypicalAnswer().Pack();
  for (auto _ : state) {
    auto m = dns::Message::Unpack(bytes);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnpackAnswer);

// The core's answer walk: header, skip questions, A data of the answers.
void BM_ParseAddressesOnly(benchmark::State& state) {
  std::vector<uint8_t> bytes = *TypicalAnswer().Pack();
  for (auto _ : state) {
    // The walk runs in message order, so the question section must be passed before answer headers
    // can be read.
    auto p = dns::Parser::Start(bytes);
    (void)p->SkipSection(dns::Section::kQuestion);
    int found = 0;
    while (true) {
      // Each header is followed by either Data or SkipData, which moves the parser on to the next
      // record. Here the CNAME is skipped, two A records are read, and the fourth call yields no
      // header and ends the loop with found at 2.
      auto h = p->NextHeader(dns::Section::kAnswer);
      if (!h) break;
      if (h->type == dns::Type::kA) {
        auto d = p->Data();
        found += d.ok();
      } else {
        (void)p->SkipData();
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAddressesOnly);

}  // namespace
