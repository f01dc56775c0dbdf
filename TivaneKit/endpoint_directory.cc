/*
 * Verifies the signed endpoint directory and keeps it fresh in the background. Trust runs in a
 * chain: the root key signs the authority, the authority lists keys, and one of those signs the
 * directory with its origins. EndpointDirectory answers origins() from the cached file alone,
 * while refresh() gathers candidates and hands a job to the pool, whose result comes back only
 * through that file. Recovery codes add further candidates and are stored in a file of their own.
 * The caller's side and the job share just the flags in state_.
 */
#include "TivaneKit/endpoint_directory.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>

#include "TivaneKit/signature.h"

namespace tivane::kit {
namespace {

using Invalid = DirectoryVerification::Invalid;

// A missing member, a non-string and undecodable base64 are all refused alike with Invalid.
std::vector<uint8_t> base64Member(const Json& envelope, const char* name) {
  auto it = envelope.find(name);
  if (it == envelope.end() || !it->is_string()) throw Invalid();
  auto bytes = decodeBase64(it->get_ref<const std::string&>());
  if (!bytes) throw Invalid();
  return *bytes;
}

Json parseObject(std::span<const uint8_t> bytes) {
  Json j = parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!j.is_object()) throw Invalid();
  return j;
}

// Opens one envelope: checks its signature under `keyText`, then parses the
// very bytes that were verified.
Json open(const Json& envelope, std::string_view keyText, std::string_view kind) {
  std::vector<uint8_t> payload = base64Member(envelope, "payload");
  std::vector<uint8_t> signature = base64Member(envelope, "signature");
  auto key = decodeBase64(keyText);
  if (!key) throw Invalid();
  // The kind is part of the signed message, so a signature made for an authority doesn't pass for
  // a directory.
  std::string context = "tivane-api-" + std::string(kind) + "-v1";
  // The check comes before the parse, so nothing from the payload is returned unless its signature
  // holds.
  if (!verifyP256(*key, signedMessage(context, payload), signature)) throw Invalid();
  return parseObject(payload);
}

int64_t number(const Json& object, const char* name) {
  auto it = object.find(name);
  auto v = DirectoryVerification::integer(it == object.end() ? nullptr : &*it);
  if (!v) throw Invalid();
  return *v;
}

void checkSchemaAndVersion(const Json& payload) {
  if (number(payload, "schema") != 1) throw Invalid();
  if (number(payload, "version") < 1) throw Invalid();
}

// Returns a pointer into the given envelopes, valid as long as they are, or null when the member
// is missing.
const Json* payloadText(const Json& envelopes, const char* kind) {
  auto e = envelopes.find(kind);
  if (e == envelopes.end() || !e->is_object()) return nullptr;
  auto p = e->find("payload");
  return p == e->end() ? nullptr : &*p;
}

}  // namespace

std::optional<int64_t> DirectoryVerification::integer(const Json* v) {
  if (!v || v->is_boolean() || !v->is_number()) return std::nullopt;
  constexpr int64_t kLimit = 9007199254740991;  // 2^53 - 1, itself refused
  if (v->is_number_integer() || v->is_number_unsigned()) {
    // Large unsigned values are refused before the conversion below, which would wrap them into
    // negative numbers.
    if (v->is_number_unsigned() && v->get<uint64_t>() >= static_cast<uint64_t>(kLimit)) return std::nullopt;
    int64_t i = v->get<int64_t>();
    if (i <= -kLimit || i >= kLimit) return std::nullopt;
    return i;
  }
  double d = v->get<double>();
  // A number written as 5.0 counts as the integer 5; 5.5 and non-finite values do not.
  if (!std::isfinite(d) || std::floor(d) != d) return std::nullopt;
  if (d <= -static_cast<double>(kLimit) || d >= static_cast<double>(kLimit)) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Accepts exactly a lowercase https scheme, a host, an optional port and the path "/v1". Whatever
// lies between scheme and path must be host and port, so user names, queries and further slashes
// fail on the host's character check.
bool DirectoryVerification::isOrigin(std::string_view s) {
  constexpr std::string_view kScheme = "https://";
  constexpr std::string_view kPath = "/v1";
  // The extra 1 demands at least one character of host, so the shortest text has 12, and the
  // lengths subtracted below can't underflow.
  if (s.size() < kScheme.size() + 1 + kPath.size() || s.substr(0, kScheme.size()) != kScheme ||
      s.substr(s.size() - kPath.size()) != kPath)
    return false;
  std::string_view authority = s.substr(kScheme.size(), s.size() - kScheme.size() - kPath.size());
  std::string_view host = authority;
  std::string_view port;
  if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // The first digit must be 1 to 9, which refuses port 0 and leading zeros such as "0443". Five
    // digits at most keep value under 100000, well inside an int.
    if (port.empty() || port.size() > 5 || port[0] < '1' || port[0] > '9') return false;
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
  }
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The host must begin and end with a lowercase letter or digit; dots and hyphens may stand only
  // inside. Uppercase is refused, so the same host can't appear in two spellings.
  if (host.empty() || !alnum(host.front()) || !alnum(host.back())) return false;
  for (char c : host) {
    if (!alnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// Returns the parsed envelopes, both payloads and the origins, or throws. With allowExpired the
// present time is not checked, but signatures, versions and the order of the dates still are. A
// previous document adds the rollback check at the end.
DirectoryVerification::Verified DirectoryVerification::verify(std::span<const uint8_t> document,
                                                              std::string_view root, int64_t now,
                                                              std::optional<std::span<const uint8_t>> previous,
                                                              bool allowExpired) {
  // The size is limited before any parsing is done.
  if (document.size() > kMaxDirectoryBytes) throw Invalid();
  Json top = parseObject(document);
  auto authorityEnv = top.find("authority");
  auto directoryEnv = top.find("directory");
  if (authorityEnv == top.end() || !authorityEnv->is_object() || directoryEnv == top.end() ||
      !directoryEnv->is_object())
    throw Invalid();

  Json authority = open(*authorityEnv, root, "authority");
  checkSchemaAndVersion(authority);

  // The key id is read before the directory's signature is checked; the same
  // bytes are then verified under the key it names.
  Json unverified = parseObject(base64Member(*directoryEnv, "payload"));
  auto keyId = unverified.find("keyId");
  if (keyId == unverified.end() || !keyId->is_string()) throw Invalid();
  auto keys = authority.find("keys");
  if (keys == authority.end() || !keys->is_object()) throw Invalid();
  // Each listed key must be a string, including those this directory doesn't use.
  for (const auto& [id, k] : keys->items()) {
    if (!k.is_string()) throw Invalid();
  }
  auto key = keys->find(keyId->get_ref<const std::string&>());
  if (key == keys->end()) throw Invalid();

  // Reads the payload again from the envelope, this time under the named key; the copy parsed
  // before the check is not used further.
  Json directory = open(*directoryEnv, key->get_ref<const std::string&>(), "directory");
  const int64_t issued = number(directory, "issued");
  const int64_t expires = number(directory, "expires");
  const int64_t authorityExpires = number(authority, "expires");
  checkSchemaAndVersion(directory);
  // A directory may not outlive the authority that vouches for its key, and its own window must be
  // positive and no longer than kMaxDirectoryWindow.
  if (!(issued < expires) || expires - issued > kMaxDirectoryWindow || authorityExpires < expires) throw Invalid();
  if (!allowExpired && (now + kDirectoryClockSlack < issued || now >= expires)) throw Invalid();

  auto originsJson = directory.find("origins");
  if (originsJson == directory.end() || !originsJson->is_array() || originsJson->empty() ||
      originsJson->size() > kMaxDirectoryOrigins)
    throw Invalid();
  std::vector<std::string> origins;
  std::set<std::string> seen;
  for (const auto& o : *originsJson) {
    if (!o.is_string()) throw Invalid();
    const auto& text = o.get_ref<const std::string&>();
    // A repeated origin refuses the whole document instead of being skipped.
    if (!isOrigin(text) || !seen.insert(text).second) throw Invalid();
    origins.push_back(text);
  }

  if (previous) {
    // Passing no previous document ends the recursion after one level. Expiry is ignored because
    // an expired document still tells which versions were seen. If it doesn't verify, its
    // exception refuses the new document too.
    Verified before = verify(*previous, root, now, std::nullopt, true);
    const std::pair<const char*, const Json*> kinds[] = {{"authority", &authority}, {"directory", &directory}};
    const Json* beforePayloads[] = {&before.authority, &before.directory};
    for (size_t i = 0; i < 2; ++i) {
      const int64_t newVersion = number(*kinds[i].second, "version");
      const int64_t oldVersion = number(*beforePayloads[i], "version");
      // Authority and directory are compared separately: a new directory version doesn't make up
      // for an older authority.
      if (newVersion < oldVersion) throw Invalid();
      if (newVersion == oldVersion) {
        const Json* a = payloadText(top, kinds[i].first);
        const Json* b = payloadText(before.envelopes, kinds[i].first);
        // An unchanged version must carry the same payload text, so one version number can't stand
        // for two contents. The signatures are not compared and may differ.
        if (!a || !b || *a != *b) throw Invalid();
      }
    }
  }
  return Verified{std::move(top), std::move(authority), std::move(directory), std::move(origins)};
}

}  // namespace tivane::kit

namespace tivane::kit {
namespace {

int64_t systemSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

double systemTime() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 shifted right by 5 is 6, so two bytes. A continuation
    // byte or 0xFF in this place gives 0 and fails.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by length, these are the smallest code points that need it. 0xC0 0x80 decodes to 0,
    // below 0x80, and is refused as overlong; surrogates and values above 0x10FFFF fail as well.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// The steady clock measures the fetch budget, so setting the wall clock doesn't stretch or cut it.
double monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// The recovery file's default folder and the store both depend on file_. Members are initialised
// in the order the class declares them, so file_ must stay declared ahead of both.
EndpointDirectory::EndpointDirectory(Config config)
    : config_(std::move(config)),
      file_(config_.file.empty() ? appDataFolder() / "api-directory.json" : config_.file),
      recoveryFile_(config_.recoveryFile.empty() ? file_.parent_path() / "api-recovery.txt" : config_.recoveryFile),
      store_(file_, config_.rootKey),
      fetcher_(std::make_unique<async::OffloadPool>(1)) {
  if (!config_.clock) config_.clock = systemSeconds;
  if (!config_.date) config_.date = systemTime;
}

EndpointDirectory::~EndpointDirectory() {
  // The flag goes up before the pool is torn down, so a job still running sees it: its download is
  // cancelled and its budget counts as spent.
  state_->quitting->store(true);
  fetcher_.reset();
}

std::vector<std::string> EndpointDirectory::origins() { return store_.origins(config_.clock()); }

void EndpointDirectory::refresh() {
  // One refresh at a time: while a job is under way the call returns without moving nextRefresh_.
  if (state_->refreshing.load()) return;
  const double now = config_.date();
  if (now < nextRefresh_) return;
  // Set before the outcome is known, so a failed round waits its kRefreshEvery too.
  nextRefresh_ = now + kRefreshEvery;
  // The order is the order of trial: recovery origins, then cached ones, then the built-in list.
  // Repeats may occur here; fetch() drops them.
  std::vector<std::string> candidates = recoveryOrigins();
  for (auto& o : origins()) candidates.push_back(std::move(o));
  for (const auto& b : config_.builtIn) candidates.push_back(b);
  // Raised before the job is submitted. Set afterwards, it could overwrite the clearing done by a
  // quick job and block later refreshes.
  state_->refreshing = true;
  // The job owns what it uses: its own store, session and copies.
  auto job = [state = state_, file = file_, root = config_.rootKey, clock = config_.clock,
              source = config_.fetchSource, options = config_.session, timeout = config_.fetchTimeout,
              budget = config_.refreshBudget, candidates = std::move(candidates)] {
    try {
      DirectoryStore store(file, root);
      // Declared outside the branch because the loader refers to the session, which has to live
      // until fetch() returns.
      std::unique_ptr<HttpSession> session;
      DirectoryStore::Loader load = source;
      if (!load) {
        session = std::make_unique<HttpSession>(options);
        load = directoryDownloader(*session, state->quitting);
      }
      const double start = monotonic();
      // Quitting spends the whole budget at once: no further candidate.
      auto elapsed = [start, quitting = state->quitting] {
        // An infinite elapsed time leaves nothing of the budget, so fetch() stops before its next
        // candidate.
        return quitting->load() ? std::numeric_limits<double>::infinity() : monotonic() - start;
      };
      store.fetch(candidates, load, clock(), elapsed, timeout, budget);
    } catch (const std::exception&) {
      // A fetch reports nothing; its only effect is the cache file.
    }
    state->refreshing = false;
  };
  try {
    fetcher_->submit(std::move(job));
  } catch (const std::exception&) {
    // The job that would have cleared the flag never runs, so it is cleared here.
    state_->refreshing = false;
  }
}

std::optional<std::string> EndpointDirectory::storedRecoveryCode() const {
  std::ifstream in(recoveryFile_, std::ios::binary);
  if (!in) return std::nullopt;
  // Asking for one byte beyond the longest code tells a file that is too long from one that just
  // fits.
  std::string s(RecoveryCode::maxMatch + 1, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  if (in.bad()) return std::nullopt;
  s.resize(static_cast<size_t>(in.gcount()));
  if (s.size() > RecoveryCode::maxMatch) return std::nullopt;
  if (!validUtf8(s)) return std::nullopt;
  return s;
}

std::vector<std::string> EndpointDirectory::recoveryOrigins() {
  auto stored = storedRecoveryCode();
  if (!stored) return {};
  const int64_t now = config_.clock();
  try {
    RecoveryCode code = RecoveryCode::parse(*stored, config_.rootKey);
    // The same window as in addRecoveryCode, but a stored code outside it just adds no candidates.
    if (now + RecoveryCode::kClockSlack < code.issued || now >= code.expires) return {};
    return code.origins;
  } catch (const RecoveryCode::Refusal&) {
    return {};
  }
}

// Checks the new code, compares it with the stored one, and writes it only after every check has
// passed, so a refusal leaves the old code in place. Refusals carry their kind; a failed write is
// thrown as a filesystem error.
RecoveryCode EndpointDirectory::addRecoveryCode(std::string_view input) {
  using Kind = RecoveryCode::Refusal::Kind;
  auto stored = storedRecoveryCode();
  const int64_t now = config_.clock();
  RecoveryCode code = RecoveryCode::parse(input, config_.rootKey);
  if (now + RecoveryCode::kClockSlack < code.issued) throw RecoveryCode::Refusal(Kind::clock);
  if (now >= code.expires) throw RecoveryCode::Refusal(Kind::expired);
  if (stored) {
    std::optional<RecoveryCode> old;
    try {
      // The stored code is parsed without a look at its window, so even an expired one blocks
      // older versions. One that doesn't parse blocks nothing and is replaced.
      old = RecoveryCode::parse(*stored, config_.rootKey);
    } catch (const RecoveryCode::Refusal&) {
    }
    if (old) {
      if (code.version < old->version) throw RecoveryCode::Refusal(Kind::older);
      // The same version with another payload is refused; with the same payload, entering a code
      // again is fine.
      if (code.version == old->version && code.payload != old->payload) throw RecoveryCode::Refusal(Kind::invalid);
    }
  }
  if (!stored || *stored != code.text) {
    std::filesystem::create_directories(recoveryFile_.parent_path());
    if (!writeFileAtomically(recoveryFile_, code.text)) {
      throw std::filesystem::filesystem_error("cannot write the recovery file", recoveryFile_,
                                              std::make_error_code(std::errc::io_error));
    }
  }
  // The code must be on disk by now, because recoveryOrigins() reads it from the file.
  refreshNow();
  return code;
}

}  // namespace tivane::kit
