/*
 * Turns ECH configuration bytes into EchConfig values and picks one a client can use. Both public
 * config parsers go through ReadConfig, which frames one config and hands its contents to
 * ParseContents; the key set parser reuses ParseEchConfig for the config half of each entry.
 * Errors end parsing at once and no partial result is returned. SelectEchConfig works on configs
 * already parsed and reads no bytes.
 */
#include "platform/tls/ech_config.h"

#include "platform/bytes/byte_reader.h"

namespace tivane::platform::tls {
namespace {

using bytes::ByteReader;

Error Malformed(std::string what) { return Error(Code::kDecode, "ECH config: " + std::move(what)); }

// Spans don't own their bytes, so fields are copied to let a config outlive the input buffer.
Bytes Copy(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// The contents of a version 0xfe0d config.
Status ParseContents(ByteReader r, EchConfig& c) {
  std::span<const uint8_t> key, suites, name, exts;
  if (!r.ReadU8(c.config_id) || !r.ReadU16(c.kem) || !r.ReadPrefixed16(key) || key.empty()) {
    return Malformed("bad key config");
  }
  c.public_key = Copy(key);
  // Each suite takes 4 bytes and at least one is required: a length of 8 gives two suites, while 0
  // or 6 is refused.
  if (!r.ReadPrefixed16(suites) || suites.size() < 4 || suites.size() % 4 != 0) {
    return Malformed("bad cipher suites");
  }
  ByteReader sr(suites);
  while (!sr.Done()) {
    EchCipherSuite s{};
    if (!sr.ReadU16(s.kdf) || !sr.ReadU16(s.aead)) return Malformed("bad cipher suites");
    c.cipher_suites.push_back(s);
  }
  if (!r.ReadU8(c.maximum_name_length) || !r.ReadPrefixed8(name) || name.empty()) {
    return Malformed("bad public name");
  }
  c.public_name.assign(name.begin(), name.end());
  if (!r.ReadPrefixed16(exts)) return Malformed("bad extensions");
  ByteReader er(exts);
  while (!er.Done()) {
    EchConfigExtension e{};
    std::span<const uint8_t> data;
    if (!er.ReadU16(e.type) || !er.ReadPrefixed16(data)) return Malformed("bad extensions");
    e.data = Copy(data);
    c.extensions.push_back(std::move(e));
  }
  if (!r.Done()) return Malformed("trailing bytes in config");
  return Ok();
}

// One config from the reader; nullopt (and no error) for an unknown version.
Result<std::optional<EchConfig>> ReadConfig(ByteReader& r) {
  std::span<const uint8_t> whole;
  uint16_t version = 0;
  std::span<const uint8_t> contents;
  // `start` keeps the position before the version, so the same bytes can be taken again as one
  // span: contents of 60 bytes give a `whole` of 64, with 2 for the version and 2 for the length.
  bool ok = r.Try([&](ByteReader& c) {
    ByteReader start = c;
    if (!c.ReadU16(version) || !c.ReadPrefixed16(contents)) return false;
    return start.ReadBytes(contents.size() + 4, whole);
  });
  if (!ok) return Malformed("truncated config");
  // The config's bytes are already consumed here, so a list parser can carry on with the next one.
  if (version != kEchConfigVersion) return std::optional<EchConfig>();
  EchConfig cfg;
  cfg.raw = Copy(whole);
  if (Status s = ParseContents(ByteReader(contents), cfg); !s.ok()) return s;
  return std::optional<EchConfig>(std::move(cfg));
}

bool KnownExtension(uint16_t) { return false; }  // we implement none

}  // namespace

Result<std::vector<EchConfig>> ParseEchConfigList(ByteSpan list) {
  ByteReader r(list);
  ByteReader body;
  if (!r.ReadPrefixed16(body) || !r.Done()) return Malformed("bad list length");
  std::vector<EchConfig> out;
  while (!body.Done()) {
    auto cfg = ReadConfig(body);
    if (!cfg.ok()) return cfg.err();
    if (*cfg) out.push_back(std::move(**cfg));
  }
  // A list of length zero also ends here, as unsupported rather than malformed.
  if (out.empty()) return Error(Code::kUnsupported, "ECH config: no config of a known version");
  return out;
}

Result<EchConfig> ParseEchConfig(ByteSpan config) {
  ByteReader r(config);
  auto cfg = ReadConfig(r);
  if (!cfg.ok()) return cfg.err();
  if (!r.Done()) return Malformed("trailing bytes after config");
  if (!*cfg) return Error(Code::kUnsupported, "ECH config: unknown version");
  return std::move(**cfg);
}

std::optional<EchChoice> SelectEchConfig(const std::vector<EchConfig>& configs) {
  for (const auto& c : configs) {
    if (!hpke::KemSupported(c.kem) || c.public_key.size() != hpke::EncapsulatedKeySize(c.kem)) continue;
    bool mandatory_unknown = false;
    for (const auto& e : c.extensions) {
      // Type 0xff01 has the high bit set and rules the config out; type 0x0001 is ignored.
      if ((e.type & 0x8000) && !KnownExtension(e.type)) mandatory_unknown = true;
    }
    if (mandatory_unknown) continue;
    for (const auto& s : c.cipher_suites) {
      // Order decides: an earlier config wins over a later one, then an earlier suite within it.
      if (hpke::SymmetricSupported(s.kdf, s.aead)) return EchChoice{c, hpke::Suite{c.kem, s.kdf, s.aead}};
    }
  }
  return std::nullopt;
}

Result<std::vector<EchKey>> ParseEchKeySetList(ByteSpan list) {
  const Error invalid(Code::kDecode, "invalid ECH key set length");
  ByteReader r(list);
  std::vector<EchKey> keys;
  while (!r.Done()) {
    std::span<const uint8_t> key, config;
    if (!r.ReadPrefixed16(key) || !r.ReadPrefixed16(config)) return invalid;
    // The config's own length must fill its entry exactly.
    if (config.size() < 4 || static_cast<size_t>((config[2] << 8) | config[3]) + 4 != config.size()) return invalid;
    // Unlike in ParseEchConfigList, an unknown version fails the whole set, not just its entry.
    auto cfg = ParseEchConfig(config);
    if (!cfg.ok()) return cfg.err();
    keys.push_back(EchKey{Copy(key), std::move(*cfg)});
  }
  return keys;
}

}  // namespace tivane::platform::tls
