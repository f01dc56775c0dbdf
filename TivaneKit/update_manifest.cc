/*
 * Turns a signed envelope into an AppVersionInfo, or into nothing. The path runs through
 * UpdateManifest::open: limits on the texts, key and platform lookups, base64 decoding and the
 * P-256 signature come first, and only then is the payload parsed as JSON and checked field by
 * field. The helpers return an empty result for a value of the wrong type or form, and open turns
 * that into its own empty result, so a caller can't tell which check failed. The remaining code
 * converts the records to and from JSON.
 */
#include "TivaneKit/update_manifest.h"

#include <cmath>

#include "TivaneKit/endpoint_directory.h"
#include "TivaneKit/signature.h"

namespace tivane::kit {
namespace {

// This text is part of the message being verified, so a signature made over the same payload under
// another context does not pass here.
constexpr std::string_view kContext = "tivane-update-v1";  // signedMessage adds the line feed

std::optional<int64_t> integer(const Json* v) { return DirectoryVerification::integer(v); }

}  // namespace

// One to maxGroups dot-separated groups of one to six ASCII digits.
bool digitGroups(std::string_view s, size_t maxGroups) {
  // The loop goes one step past the end, so the last group is closed by the same branch as a dot.
  // "1.20.3" closes groups at indexes 1, 4 and 6 and counts 3. An empty text, a dot at either end
  // and "1..2" each close a group with run 0 and are refused.
  size_t groups = 0, run = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (run == 0 || run > 6) return false;
      ++groups;
      run = 0;
    } else if (s[i] >= '0' && s[i] <= '9') {
      ++run;
    } else {
      return false;
    }
  }
  return groups >= 1 && groups <= maxGroups;
}

namespace {

std::optional<std::string> versionText(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  // Four groups at most, where UpdatePolicy::usable allows five, so a version accepted here also
  // has the form wanted there.
  if (!digitGroups(s, 4)) return std::nullopt;
  return s;
}

// Upper-case digits are refused, unlike in the hash check of AvailableUpdate::checkable.
bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Passes: the accepted notes (possibly none). Refuses: nothing.
std::optional<std::optional<std::map<std::string, std::string>>> notes(const Json* v) {
  using Result = std::optional<std::map<std::string, std::string>>;
  // A missing key refuses the manifest, while an explicit null accepts it without notes. The outer
  // optional says whether the value was accepted, the inner one whether there are notes.
  if (!v) return std::nullopt;
  if (v->is_null()) return Result{};
  if (!v->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  // Other languages are skipped without a look at their values: {"id": "x", "fr": 5} is accepted
  // and gives only "id".
  for (const char* lang : {"id", "en"}) {
    auto it = v->find(lang);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_string() || utf16Length(it->get_ref<const std::string&>()) > UpdateManifest::kMaxNote) {
      return std::nullopt;
    }
    out[lang] = it->get<std::string>();
  }
  // An object with neither language gives the same result as null, so an accepted map has at least
  // one entry.
  if (out.empty()) return Result{};
  return Result{std::move(out)};
}

// Null means that the key is missing, which open keeps apart from a JSON null. The pointer leads
// into the object and holds only while that lives unchanged.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Entries are added to what out already holds. A value that is not a string is reported under its
// own key, not at the whole object.
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext&, std::map<std::string, std::string>& out) {
  if (!j.is_object()) failDecode(at, "expected an object");
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) failDecode(JsonPath{&at, k}, "expected a string");
    out[k] = v.get<std::string>();
  }
}

Json encodeValue(const std::map<std::string, std::string>& v, DateForm) {
  // Starting from an object makes an empty map come out as {}; a default Json would be null.
  Json n = Json::object();
  for (const auto& [k, text] : v) n[k] = text;
  return n;
}

size_t utf16Length(std::string_view s) {
  size_t n = 0;
  // The bytes must be read as unsigned: with a signed char no byte would reach 0xF0 and four-byte
  // forms would count once. A two-byte letter counts 1, a four-byte emoji 2.
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;  // a lead byte; four-byte forms are surrogate pairs
  }
  return n;
}

// No member is required here; open refuses an envelope that lacks one.
SignedManifest SignedManifest::decode(const ObjectReader& in) {
  return {in.optional<std::string>("keyId"), in.optional<std::string>("payload"),
          in.optional<std::string>("signature")};
}

void SignedManifest::encode(ObjectWriter& out) const {
  out.put("keyId", keyId);
  out.put("payload", payload);
  out.put("signature", signature);
}

AppVersionInfo AppVersionInfo::decode(const ObjectReader& in) {
  AppVersionInfo r;
  r.latest = in.required<std::string>("latest");
  r.minimum = in.optional<std::string>("minimum");
  r.url = in.required<std::string>("url");
  r.sha256 = in.optional<std::string>("sha256");
  r.size = in.optional<int64_t>("size");
  r.notes = in.optional<std::map<std::string, std::string>>("notes");
  return r;
}

void AppVersionInfo::encode(ObjectWriter& out) const {
  out.put("latest", latest);
  out.put("minimum", minimum);
  out.put("url", url);
  out.put("sha256", sha256);
  out.put("size", size);
  out.put("notes", notes);
}

const std::map<std::string, std::string>& UpdateManifest::keys() {
  static const std::map<std::string, std::string> table = {
      {"u1",
       "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEyboAOItNNBpdQ9Uq49waOf9I1i0J6YFe+wkYOiMQfeZQ1bgPlIg5yRIf1atO0F+mwTIildVG"
       "1JkHFiTNjnng5A=="}};
  return table;
}

const std::map<std::string, std::string>& UpdateManifest::files() {
  // The name is used twice by open: the payload must carry exactly this text, and the download
  // path ends in it. A platform without an entry gets no update.
  static const std::map<std::string, std::string> table = {{"windows", "Tivane-VPN-Windows-Setup-x64.exe"},
                                                           {"macos", "Tivane-VPN-macOS-arm64.dmg"}};
  return table;
}

std::optional<AppVersionInfo> UpdateManifest::open(const std::optional<SignedManifest>& m, std::string_view platform,
                                                   Date now, const std::map<std::string, std::string>& keyTable) {
  if (!m || !m->keyId || !m->payload) return std::nullopt;
  // The limits apply to the base64 texts, before any decoding work is spent on them.
  if (utf16Length(*m->payload) > kMaxPayload) return std::nullopt;
  if (!m->signature || utf16Length(*m->signature) > kMaxSignature) return std::nullopt;
  auto key = keyTable.find(*m->keyId);
  if (keyTable.empty() || key == keyTable.end()) return std::nullopt;
  auto file = files().find(std::string(platform));
  if (file == files().end()) return std::nullopt;
  auto payload = decodeBase64(*m->payload);
  auto signature = decodeBase64(*m->signature);
  auto spki = decodeBase64(key->second);
  if (!payload || !signature || !spki) return std::nullopt;
  try {
    // The signature covers the decoded payload bytes, not their base64 text or a rewritten JSON,
    // so the payload must reach this call unchanged.
    if (!verifyP256(*spki, signedMessage(kContext, *payload), *signature)) {
      return std::nullopt;
    }
  } catch (const CryptoError&) {
    return std::nullopt;
  }
  Json j;
  try {
    j = parseJson(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  } catch (const DecodeError&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  auto schema = integer(member(j, "schema"));
  if (!schema || *schema != 1) return std::nullopt;
  // The platform stands inside the signed payload, so a manifest signed for one platform is
  // refused on another.
  const Json* plat = member(j, "platform");
  if (!plat || !plat->is_string() || plat->get_ref<const std::string&>() != platform) return std::nullopt;
  auto version = versionText(member(j, "version"));
  if (!version) return std::nullopt;
  // The key must be present even when there is no minimum; null states that, and is handled below.
  const Json* minimum = member(j, "minimum");
  if (!minimum) return std::nullopt;
  const Json* fileName = member(j, "file");
  if (!fileName || !fileName->is_string() || fileName->get_ref<const std::string&>() != file->second) {
    return std::nullopt;
  }
  const Json* sha = member(j, "sha256");
  if (!sha || !sha->is_string() || !lowerHex64(sha->get_ref<const std::string&>())) return std::nullopt;
  auto size = integer(member(j, "size"));
  if (!size || *size < 1 || *size > kMaxSize) return std::nullopt;
  auto acceptedNotes = notes(member(j, "notes"));
  if (!acceptedNotes) return std::nullopt;
  auto issued = integer(member(j, "issued"));
  auto expires = integer(member(j, "expires"));
  if (!issued || !expires) return std::nullopt;
  std::optional<std::string> minimumText;
  if (!minimum->is_null()) {
    minimumText = versionText(minimum);
    if (!minimumText) return std::nullopt;
  }
  const double s = std::trunc(now.seconds);
  // The negated form also refuses NaN. The bound lies below 2^63, about 9.22e18, so the cast and
  // the later addition of kMaxAhead stay in range.
  if (!(std::abs(s) < 9.2e18)) return std::nullopt;
  const int64_t nowSeconds = static_cast<int64_t>(s);
  // A manifest counts from a day before its issue until just before its expiry. With issued
  // 1000000 and expires 1500000, the accepted times are 913600 to 1499999.
  if (!(*issued < *expires) || *expires - *issued > kMaxValidity || *issued > nowSeconds + kMaxAhead ||
      !(nowSeconds < *expires)) {
    return std::nullopt;
  }
  AppVersionInfo info;
  info.latest = *version;
  info.minimum = minimumText;
  // The path is built from the table, not from payload text; for "macos" it is
  // "/downloads/Tivane-VPN-macOS-arm64.dmg".
  info.url = "/downloads/" + file->second;
  info.sha256 = sha->get<std::string>();
  info.size = *size;
  info.notes = std::move(*acceptedNotes);
  return info;
}

}  // namespace tivane::kit
