// The app's record decoding and text formatting. kit_json_vs_python.sh puts
// the decoding figure beside Python's json on the same file.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include <unicode/timezone.h>

#include "TivaneKit/account.h"
#include "TivaneKit/formatting.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/proof_of_work.h"

using namespace tivane::kit;

namespace {

// An account of 500 locations and 1,000 devices, every optional key set.
std::string largeAccount() {
  // The literal holds the single-valued parts; the loops below fill the empty arrays, so the
  // document's size follows from their counts.
  Json a = Json::parse(R"({
    "user": {"id": "u-1", "name": "Dewi", "email": "dewi@example.com", "role": "member", "status": "active"},
    "subscription": {"planId": "devices-3", "status": "active", "quotaBytes": 500000000000, "deviceLimit": 3,
      "expiresAt": "2026-12-31T23:59:59.000Z", "cycleStart": "2026-03-01T00:00:00Z", "cycleEnd": "2026-04-01T00:00:00Z"},
    "usage": {"usedBytes": 1, "uploadBytes": 1, "downloadBytes": 0, "daily": []},
    "gateways": [], "devices": [], "locations": []})");
  // Days need two digits: i = 8 gives "2026-03-09" with the added zero, i = 9 gives "2026-03-10"
  // without it, and i = 30 ends the month.
  for (int i = 0; i < 31; ++i)
    a["usage"]["daily"].push_back({{"date", "2026-03-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1)},
                                   {"uploadBytes", 123456789 + i},
                                   {"downloadBytes", 987654321 + i}});
  for (int i = 0; i < 1000; ++i)
    a["devices"].push_back({{"id", "d-" + std::to_string(i)}, {"name", "MacBook " + std::to_string(i)},
                            {"platform", "macos"}, {"kind", "app"}, {"createdAt", "2026-01-02T03:04:05.006Z"},
                            {"lastSeenAt", "2026-03-01T12:00:00Z"}, {"leaseExpiresAt", "2026-03-01T12:02:10.000Z"}});
  // Latitude climbs by 0.01 from -6.2088 to -1.2188 at i = 499, and load runs 0 to 99 five times
  // over, so neighbouring entries differ in their numbers as well as their names.
  for (int i = 0; i < 500; ++i)
    a["locations"].push_back({{"id", "id-city-" + std::to_string(i)}, {"name", "City " + std::to_string(i)},
                              {"country", "ID"}, {"city", "City"}, {"protocols", {"vless-reality", "wireguard"}},
                              {"available", true},
                              {"probe", {{"host", "p" + std::to_string(i) + ".example.net"}, {"port", 443}}},
                              {"lat", -6.2088 + i * 0.01}, {"lon", 106.8456}, {"load", i % 100}});
  return a.dump();
}

// The text is built once before the loop, so the time covers decoding and the release of each
// decoded account, not the making of the JSON.
void BM_DecodeLargeAccount(benchmark::State& state) {
  const std::string text = largeAccount();
  // Saves the very bytes decoded here, so another decoder can be timed on the same input. The
  // temporary stream closes at the end of the statement, before timing starts.
  if (const char* out = std::getenv("KIT_BENCH_ACCOUNT_FILE")) std::ofstream(out) << text;
  for (auto _ : state) {
    Account a = decodeJson<Account>(text);
    benchmark::DoNotOptimize(a);
  }
  // Total bytes over all iterations, from which the library derives a rate; the counter below is
  // the size of one document.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeLargeAccount)->Unit(benchmark::kMillisecond);

// Decoding happens once, outside the loop, so only the encoding is timed.
void BM_EncodeLargeAccount(benchmark::State& state) {
  const Account a = decodeJson<Account>(largeAccount());
  for (auto _ : state) benchmark::DoNotOptimize(encodeJson(a));
}
BENCHMARK(BM_EncodeLargeAccount)->Unit(benchmark::kMillisecond);

// 10k byte counts per iteration, half in each locale.
void BM_FormatBytes10k(benchmark::State& state) {
  // The 64-bit index matters: the product reaches 9,875,555,555,679 at i = 9999, while a 32-bit
  // int would already overflow at i = 3. Odd values go to en_US and even ones to id_ID.
  for (auto _ : state) {
    for (int64_t i = 0; i < 10000; ++i)
      benchmark::DoNotOptimize(Formatting::bytes(i * 987654321, i % 2 ? "en_US" : "id_ID"));
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_FormatBytes10k)->Unit(benchmark::kMillisecond);

// Ten thousand calls share 100 prepared days. As 100 is even, i % 100 and i % 2 agree in parity:
// each day meets one locale only, odd positions en_US and even ones id_ID.
void BM_FormatUsageDays10k(benchmark::State& state) {
  // ICU takes ownership of the zone, so it is not deleted here. The default belongs to the whole
  // process and stays UTC for benchmarks that run later.
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
  std::vector<DailyUsage> days;
  // Steps of 86,400 seconds give one entry per UTC day; the days are made before the loop to keep
  // formatDay out of the time.
  for (int i = 0; i < 100; ++i) days.push_back({formatDay(Date{1772366400.0 + i * 86400}), 0, 0});
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i)
      benchmark::DoNotOptimize(Formatting::usageDay(days[i % 100], i % 2 ? "en_US" : "id_ID"));
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_FormatUsageDays10k)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The worst case: no number solves the challenge, so all 10,000,001 are
// hashed. kit_pow_vs_python.sh runs a hashlib loop over the same search.
void BM_ProofOfWorkWorstCase(benchmark::State& state) {
  const tivane::kit::AuthChallenge c{"SHA-256", "tivane-bench-salt", std::string(64, '0'),
                                     tivane::kit::ProofOfWork::kMaxNumber, "sig"};
  for (auto _ : state) benchmark::DoNotOptimize(tivane::kit::ProofOfWork::solve(c));
  // The search covers 0 up to and including kMaxNumber, hence the one added to count the numbers
  // tried.
  state.SetItemsProcessed(state.iterations() * (tivane::kit::ProofOfWork::kMaxNumber + 1));
}
// One search is long, so two iterations are fixed instead of letting the library choose a count.
BENCHMARK(BM_ProofOfWorkWorstCase)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

#include <filesystem>
#include <fstream>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "TivaneKit/directory_store.h"
#include "TivaneKit/endpoint_directory.h"
#include "TivaneKit/signature.h"

namespace {

// A signed directory made in-process (the tests sign with the openssl
// command line; here only the cost of reading it matters).
struct SignedDirectory {
  // Base64 of the root public key, the one the reader must be given from outside the document.
  std::string root;
  // JSON text with two parts, authority and directory, each a base64 payload beside its signature.
  std::string document;
};

// Signs with SHA-256 and returns base64. EVP_DigestSign runs twice: with no buffer it reports the
// largest size the signature may take, then it writes the signature and sets len to the bytes
// used.
std::string sign(EVP_PKEY* key, const std::string& message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::vector<uint8_t> sig(len);
  EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A DER-encoded ECDSA signature varies in length and can be shorter than the reported maximum;
  // without the cut, leftover zero bytes would be encoded with it.
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return tivane::kit::encodeBase64(sig);
}

// With a null pointer passed in, i2d_PUBKEY allocates the DER buffer itself and returns its
// length. The buffer belongs to this function and is freed once the base64 text is made.
std::string spki(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  std::string out = tivane::kit::encodeBase64(std::span<const uint8_t>(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  return out;
}

// Builds a chain of two keys: the root signs an authority that lists k1, and k1 signs the
// directory that names it by keyId. Relative to now, the authority expires after a day and the
// directory after an hour, so callers must read the document with the same now.
SignedDirectory makeDirectory(int64_t now) {
  EVP_PKEY* root = EVP_EC_gen("P-256");
  EVP_PKEY* k1 = EVP_EC_gen("P-256");
  tivane::kit::Json a = {{"schema", 1}, {"version", 1}, {"expires", now + 86400}, {"keys", {{"k1", spki(k1)}}}};
  tivane::kit::Json d = {{"schema", 1},  {"version", 1},         {"keyId", "k1"},
                         {"issued", now - 60}, {"expires", now + 3600}, {"origins", {"https://a.example/v1"}}};
  // Each payload is serialized once, and the same string is both encoded and signed, so the
  // signature covers exactly the bytes a reader gets back from the base64.
  std::string ap = a.dump(), dp = d.dump();
  auto b64 = [](const std::string& s) {
    return tivane::kit::encodeBase64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  // The signed message is a label line followed by the payload. The labels differ, so a signature
  // made for one part does not verify as the other.
  tivane::kit::Json top = {
      {"authority", {{"payload", b64(ap)}, {"signature", sign(root, "tivane-api-authority-v1\n" + ap)}}},
      {"directory", {{"payload", b64(dp)}, {"signature", sign(k1, "tivane-api-directory-v1\n" + dp)}}}};
  SignedDirectory out{spki(root), top.dump()};
  EVP_PKEY_free(root);
  EVP_PKEY_free(k1);
  return out;
}

// Directory selection per request: the cache file read and its origins
// taken, with the verification kept by the file's bytes...
void BM_DirectoryOriginsCached(benchmark::State& state) {
  // A fixed time serves both making and reading, so the directory cannot expire however long the
  // benchmark runs.
  const int64_t now = 1772366400;
  SignedDirectory dir = makeDirectory(now);
  auto path = std::filesystem::temp_directory_path() / "tivane-kit-bench-directory.json";
  std::ofstream(path) << dir.document;
  // The file is complete by now, as the temporary stream above closed with its statement.
  tivane::kit::DirectoryStore store(path, dir.root);
  for (auto _ : state) benchmark::DoNotOptimize(store.origins(now));
  std::filesystem::remove(path);
}
BENCHMARK(BM_DirectoryOriginsCached)->Unit(benchmark::kMicrosecond);

// ...beside verifying the document's two signatures on every request.
void BM_DirectoryVerifyEachTime(benchmark::State& state) {
  const int64_t now = 1772366400;
  SignedDirectory dir = makeDirectory(now);
  // A view into dir.document, not a copy: dir has to stay alive and unchanged through the loop.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(dir.document.data()), dir.document.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(tivane::kit::DirectoryVerification::verify(bytes, dir.root, now, std::nullopt, false));
}
BENCHMARK(BM_DirectoryVerifyEachTime)->Unit(benchmark::kMicrosecond);

}  // namespace
