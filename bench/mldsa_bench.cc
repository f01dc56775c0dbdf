// ML-DSA-65 verifications per second (items/s), on the first Wycheproof vector.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/crypto/mldsa65.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace crypto = tivane::platform::crypto;

struct Vector {
  Bytes pk, msg, sig;
};

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Empty fields when the vector file cannot be read.
Vector Load() {
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path() /
                    "platform/tests/data/wycheproof/mldsa_65_verify_test.json";
  std::ifstream in(path);
  const auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  const auto& group = doc["testGroups"][0];
  const auto& t = group["tests"][0];
  return {FromHex(group["publicKey"].get<std::string>()), FromHex(t["msg"].get<std::string>()),
          FromHex(t["sig"].get<std::string>())};
}

const Vector& Baseline() {
  static const Vector v = Load();
  return v;
}

void Run(benchmark::State& state, const Bytes& sig, bool expected) {
  const Vector& v = Baseline();
  if (crypto::MlDsa65Verify(v.pk, v.msg, sig) != expected) {
    state.SkipWithError("vector missing or verification result unexpected");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::MlDsa65Verify(v.pk, v.msg, sig));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MlDsa65Verify(benchmark::State& state) { Run(state, Baseline().sig, true); }

// A forged challenge costs a verifier the full computation before it is refused.
void BM_MlDsa65VerifyBadChallenge(benchmark::State& state) {
  Bytes sig = Baseline().sig;
  if (!sig.empty()) sig[0] ^= 1;
  Run(state, sig, false);
}

// A non-canonical hint encoding is refused before any hashing.
void BM_MlDsa65VerifyMalformedHints(benchmark::State& state) {
  Bytes sig = Baseline().sig;
  if (!sig.empty()) sig.back() = 56;  // last row limit past omega
  Run(state, sig, false);
}

BENCHMARK(BM_MlDsa65Verify);
BENCHMARK(BM_MlDsa65VerifyBadChallenge);
BENCHMARK(BM_MlDsa65VerifyMalformedHints);

}  // namespace
