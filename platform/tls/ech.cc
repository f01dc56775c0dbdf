#include "platform/tls/ech.h"

#include <openssl/evp.h>

#include "platform/bytes/byte_reader.h"
#include "platform/tls/constants.h"

namespace tivane::platform::tls {
namespace {

using bytes::ByteReader;

// The extension that names outer extensions copied into the inner hello. Our
// client never compresses; the server expands what other clients compress.
constexpr uint16_t kEchOuterExtensions = 0xfd00;

Error Bad(std::string what) { return Error(Code::kDecode, "ECH: " + std::move(what)); }

void AppendU16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Where the parts of a ClientHello structure lie.
struct HelloLayout {
  size_t session_id = 0;   // offset of the session id's length byte
  size_t after_sid = 0;    // offset of the cipher suites
  size_t extensions = 0;   // offset of the first extension
  size_t end = 0;          // one past the structure
};

Result<HelloLayout> Layout(ByteSpan hello) {
  ByteReader r(hello);
  HelloLayout l;
  std::span<const uint8_t> skip;
  if (!r.Skip(2 + 32)) return Bad("short hello");
  l.session_id = r.offset();
  if (!r.ReadPrefixed8(skip) || skip.size() > 32) return Bad("bad session id");
  l.after_sid = r.offset();
  ByteReader exts;
  if (!r.ReadPrefixed16(skip) || !r.ReadPrefixed8(skip) || !r.ReadPrefixed16(exts)) return Bad("bad hello");
  l.end = r.offset();
  l.extensions = l.end - exts.remaining();
  return l;
}

}  // namespace

Bytes EchInfo(const EchConfig& config) {
  Bytes info{'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), config.raw.begin(), config.raw.end());
  return info;
}

Result<Bytes> EncodeEchInner(ByteSpan inner_hello, size_t server_name_length, uint8_t maximum_name_length) {
  auto l = Layout(inner_hello);
  if (!l.ok()) return l.err();
  if (l->end != inner_hello.size()) return Bad("trailing bytes after the inner hello");
  Bytes out(inner_hello.begin(), inner_hello.begin() + static_cast<std::ptrdiff_t>(l->session_id));
  out.push_back(0);
  out.insert(out.end(), inner_hello.begin() + static_cast<std::ptrdiff_t>(l->after_sid), inner_hello.end());
  size_t pad = server_name_length > 0
                   ? (maximum_name_length > server_name_length ? maximum_name_length - server_name_length : 0)
                   : size_t{maximum_name_length} + 9;
  size_t length = out.size() + pad;
  pad += 31 - ((length - 1) % 32);
  out.resize(out.size() + pad, 0);
  return out;
}

Result<Bytes> DecodeEchInner(ByteSpan encoded, ByteSpan outer_session_id,
                             ByteSpan outer_extensions) {
  auto l = Layout(encoded);
  if (!l.ok()) return l.err();
  if (l->after_sid != l->session_id + 1) return Bad("inner hello with a session id");
  for (size_t i = l->end; i < encoded.size(); ++i) {
    if (encoded[i] != 0) return Bad("non-zero padding");
  }
  ByteReader exts(encoded.subspan(l->extensions, l->end - l->extensions));
  ByteReader outer(outer_extensions);  // a cursor: named extensions come in the outer hello's order
  Bytes rebuilt;
  bool inner_mark = false;
  while (!exts.Done()) {
    size_t start = exts.offset();
    uint16_t type = 0;
    std::span<const uint8_t> body;
    if (!exts.ReadU16(type) || !exts.ReadPrefixed16(body)) return Bad("bad inner extensions");
    if (type == kEchOuterExtensions) {
      ByteReader names(body);
      ByteReader list;
      if (!names.ReadPrefixed8(list) || !names.Done() || list.remaining() < 2 ||
          list.remaining() % 2 != 0) {
        return Bad("bad ech_outer_extensions");
      }
      while (!list.Done()) {
        uint16_t want = 0;
        (void)list.ReadU16(want);
        if (want == ext::kEncryptedClientHello || want == kEchOuterExtensions) {
          return Error(Code::kIllegalParameter, "ECH: ech_outer_extensions names an ECH extension");
        }
        bool found = false;
        while (!found && !outer.Done()) {
          size_t at = outer.offset();
          uint16_t t = 0;
          std::span<const uint8_t> b;
          if (!outer.ReadU16(t) || !outer.ReadPrefixed16(b)) return Bad("bad outer extensions");
          if (t != want) continue;
          found = true;
          rebuilt.insert(rebuilt.end(), outer_extensions.begin() + static_cast<std::ptrdiff_t>(at),
                         outer_extensions.begin() + static_cast<std::ptrdiff_t>(outer.offset()));
        }
        if (!found) {
          return Error(Code::kIllegalParameter, "ECH: ech_outer_extensions names " +
                                                    std::to_string(want) +
                                                    ", which the outer hello lacks or has earlier");
        }
      }
      continue;
    }
    if (type == ext::kEncryptedClientHello) {
      inner_mark = body.size() == 1 && body[0] == kEchInner;
      if (!inner_mark) return Bad("inner hello without the inner mark");
    }
    ByteSpan whole = encoded.subspan(l->extensions + start, exts.offset() - start);
    rebuilt.insert(rebuilt.end(), whole.begin(), whole.end());
  }
  if (!inner_mark) return Bad("inner hello without the inner mark");
  if (outer_session_id.size() > 32) return Bad("bad outer session id");
  if (rebuilt.size() > 0xffff) return Bad("inner hello too long");
  Bytes out(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(l->session_id));
  out.push_back(static_cast<uint8_t>(outer_session_id.size()));
  out.insert(out.end(), outer_session_id.begin(), outer_session_id.end());
  out.insert(out.end(), encoded.begin() + static_cast<std::ptrdiff_t>(l->after_sid),
             encoded.begin() + static_cast<std::ptrdiff_t>(l->extensions - 2));
  AppendU16(out, rebuilt.size());
  out.insert(out.end(), rebuilt.begin(), rebuilt.end());
  return out;
}

Bytes EncodeEchOuterExtension(const EchOuterExtension& e) {
  Bytes out{kEchOuter};
  AppendU16(out, e.suite.kdf);
  AppendU16(out, e.suite.aead);
  out.push_back(e.config_id);
  AppendU16(out, e.enc.size());
  out.insert(out.end(), e.enc.begin(), e.enc.end());
  AppendU16(out, e.payload.size());
  out.insert(out.end(), e.payload.begin(), e.payload.end());
  return out;
}

Result<EchOuterExtension> ParseEchOuterExtension(ByteSpan body) {
  ByteReader r(body);
  uint8_t type = 0;
  EchOuterExtension e;
  std::span<const uint8_t> enc, payload;
  if (!r.ReadU8(type) || type != kEchOuter) return Bad("not an outer extension");
  if (!r.ReadU16(e.suite.kdf) || !r.ReadU16(e.suite.aead) || !r.ReadU8(e.config_id) || !r.ReadPrefixed16(enc) ||
      !r.ReadPrefixed16(payload) || payload.empty() || !r.Done()) {
    return Bad("bad outer extension");
  }
  e.enc.assign(enc.begin(), enc.end());
  e.payload.assign(payload.begin(), payload.end());
  return e;
}

Result<EchSender> EchSender::Create(const EchChoice& choice, ByteSpan ikm_e) {
  Bytes info = EchInfo(choice.config);
  auto setup = hpke::SetupBaseS(choice.suite, ByteSpan(choice.config.public_key.data(), choice.config.public_key.size()),
                                ByteSpan(info.data(), info.size()), ikm_e);
  if (!setup.ok()) return setup.err();
  return EchSender(choice, std::move(*setup));
}

Bytes EchSender::PlaceholderExtension(size_t encoded_inner_length) const {
  EchOuterExtension e;
  e.suite = {choice_.suite.kdf, choice_.suite.aead};
  e.config_id = choice_.config.config_id;
  if (!sealed_) e.enc = setup_.enc;
  e.payload.assign(encoded_inner_length + kAeadTagSize, 0);
  return EncodeEchOuterExtension(e);
}

Result<Bytes> EchSender::Seal(ByteSpan outer_hello_aad, ByteSpan encoded_inner) {
  auto out = setup_.context.Seal(outer_hello_aad, encoded_inner);
  if (out.ok()) sealed_ = true;
  return out;
}

namespace {

struct OpenedPayload {
  hpke::Context context;
  Bytes plaintext;
};

std::optional<OpenedPayload> OpenWithKeys(const std::vector<EchKey>& keys,
                                          const EchOuterExtension& offer,
                                          ByteSpan outer_hello_aad) {
  for (const auto& k : keys) {
    if (k.config.config_id != offer.config_id || !hpke::KemSupported(k.config.kem)) continue;
    bool offered = false;
    for (const auto& s : k.config.cipher_suites) offered |= s.kdf == offer.suite.kdf && s.aead == offer.suite.aead;
    if (!offered) continue;
    Bytes info = EchInfo(k.config);
    auto ctx = hpke::SetupBaseR({k.config.kem, offer.suite.kdf, offer.suite.aead},
                                ByteSpan(offer.enc.data(), offer.enc.size()),
                                ByteSpan(k.private_key.data(), k.private_key.size()), ByteSpan(info.data(), info.size()));
    if (!ctx.ok()) continue;
    auto pt = ctx->Open(outer_hello_aad, ByteSpan(offer.payload.data(), offer.payload.size()));
    if (pt.ok()) return OpenedPayload{std::move(*ctx), std::move(*pt)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Bytes> OpenEchPayload(const std::vector<EchKey>& keys, const EchOuterExtension& offer,
                                    ByteSpan outer_hello_aad) {
  auto opened = OpenWithKeys(keys, offer, outer_hello_aad);
  if (!opened) return std::nullopt;
  return std::move(opened->plaintext);
}

Result<Bytes> EchOuterAad(ByteSpan outer_hello) {
  auto l = Layout(outer_hello);
  if (!l.ok()) return l.err();
  Bytes aad(outer_hello.begin(), outer_hello.end());
  ByteReader exts(outer_hello.subspan(l->extensions, l->end - l->extensions));
  while (!exts.Done()) {
    uint16_t type = 0;
    std::span<const uint8_t> body;
    if (!exts.ReadU16(type) || !exts.ReadPrefixed16(body)) return Bad("bad outer extensions");
    if (type != ext::kEncryptedClientHello) continue;
    auto e = ParseEchOuterExtension(body);
    if (!e.ok()) return e.err();
    // The payload is the extension's last field.
    size_t payload_end = static_cast<size_t>(body.data() + body.size() - outer_hello.data());
    std::fill(aad.begin() + static_cast<std::ptrdiff_t>(payload_end - e->payload.size()),
              aad.begin() + static_cast<std::ptrdiff_t>(payload_end), 0);
    return aad;
  }
  return Bad("outer hello without the ECH extension");
}

Bytes EchAcceptConfirmation(const EVP_MD* md, ByteSpan inner_random, ByteSpan transcript_hash,
                            std::string_view label) {
  Bytes prk = HkdfExtract(md, {}, inner_random);
  return HkdfExpandLabel(md, ByteSpan(prk.data(), prk.size()), label, transcript_hash,
                         kEchConfirmationSize);
}

namespace {

constexpr size_t kHeader = 4;

void PutU24(Bytes& b, size_t at, size_t v) {
  b[at] = static_cast<uint8_t>(v >> 16);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
  b[at + 2] = static_cast<uint8_t>(v);
}

// The span of extension `id`'s body in a hello structure, as offsets.
struct ExtensionAt {
  size_t body = 0;
  size_t size = 0;
};
Result<std::optional<ExtensionAt>> FindExtension(ByteSpan hello, const HelloLayout& l, uint16_t id) {
  ByteReader exts(hello.subspan(l.extensions, l.end - l.extensions));
  while (!exts.Done()) {
    uint16_t type = 0;
    std::span<const uint8_t> body;
    if (!exts.ReadU16(type) || !exts.ReadPrefixed16(body)) return Bad("bad hello extensions");
    if (type == id) return std::optional<ExtensionAt>(ExtensionAt{static_cast<size_t>(body.data() - hello.data()), body.size()});
  }
  return std::optional<ExtensionAt>();
}

Result<ByteSpan> Structure(ByteSpan message) {
  if (message.size() < kHeader || message[0] != hs::kClientHello) return Bad("not a ClientHello message");
  size_t length = (size_t{message[1]} << 16) | (size_t{message[2]} << 8) | message[3];
  if (length != message.size() - kHeader) return Bad("ClientHello length");
  return message.subspan(kHeader);
}

}  // namespace

Bytes ServerNameBody(std::string_view name) {
  Bytes body;
  AppendU16(body, name.size() + 3);
  body.push_back(0);
  AppendU16(body, name.size());
  body.insert(body.end(), name.begin(), name.end());
  return body;
}

Result<Bytes> SetHelloExtension(ByteSpan hello_message, uint16_t id, ByteSpan body) {
  auto hello = Structure(hello_message);
  if (!hello.ok()) return hello.err();
  auto l = Layout(*hello);
  if (!l.ok()) return l.err();
  if (l->end != hello->size()) return Bad("trailing bytes after the hello");
  auto at = FindExtension(*hello, *l, id);
  if (!at.ok()) return at.err();
  Bytes out(hello_message.begin(), hello_message.end());
  auto pos = [&](size_t structure_offset) { return out.begin() + static_cast<std::ptrdiff_t>(kHeader + structure_offset); };
  if (*at) {
    out.erase(pos((*at)->body), pos((*at)->body + (*at)->size));
    out.insert(pos((*at)->body), body.begin(), body.end());
    out[kHeader + (*at)->body - 2] = static_cast<uint8_t>(body.size() >> 8);
    out[kHeader + (*at)->body - 1] = static_cast<uint8_t>(body.size());
  } else {
    Bytes e;
    AppendU16(e, id);
    AppendU16(e, body.size());
    e.insert(e.end(), body.begin(), body.end());
    out.insert(out.end(), e.begin(), e.end());
  }
  size_t ext_len = out.size() - kHeader - l->extensions;
  if (ext_len > 0xffff || out.size() - kHeader > 0xffffff) return Bad("hello too long");
  out[kHeader + l->extensions - 2] = static_cast<uint8_t>(ext_len >> 8);
  out[kHeader + l->extensions - 1] = static_cast<uint8_t>(ext_len);
  PutU24(out, 1, out.size() - kHeader);
  return out;
}

Result<EchHellos> EchSender::SealHellos(ByteSpan hello_message, size_t inner_name_length,
                                        ByteSpan outer_random) {
  if (outer_random.size() != 32) return Bad("outer random must be 32 bytes");
  auto inner = SetHelloExtension(hello_message, ext::kEncryptedClientHello, kEchInnerBody);
  if (!inner.ok()) return inner.err();
  auto encoded = EncodeEchInner(ByteSpan(*inner).subspan(kHeader), inner_name_length,
                                choice_.config.maximum_name_length);
  if (!encoded.ok()) return encoded.err();
  Bytes sni = ServerNameBody(choice_.config.public_name);
  auto outer = SetHelloExtension(*inner, ext::kServerName, sni);
  if (!outer.ok()) return outer.err();
  Bytes placeholder = PlaceholderExtension(encoded->size());
  outer = SetHelloExtension(*outer, ext::kEncryptedClientHello, placeholder);
  if (!outer.ok()) return outer.err();
  std::copy(outer_random.begin(), outer_random.end(), outer->begin() + kHeader + 2);
  ByteSpan outer_structure = ByteSpan(*outer).subspan(kHeader);
  auto payload = Seal(outer_structure, *encoded);
  if (!payload.ok()) return payload.err();
  auto l = Layout(outer_structure);
  if (!l.ok()) return l.err();
  auto at = FindExtension(outer_structure, *l, ext::kEncryptedClientHello);
  if (!at.ok() || !*at || (*at)->size < payload->size()) return Bad("the placeholder went missing");
  // The payload is the extension's last field.
  std::copy(payload->begin(), payload->end(),
            outer->begin() + static_cast<std::ptrdiff_t>(kHeader + (*at)->body + (*at)->size - payload->size()));
  return EchHellos{std::move(*inner), std::move(*outer)};
}

namespace {

// The parts of an outer hello message that opening it needs.
struct OuterParts {
  ByteSpan structure;
  HelloLayout layout;
  std::optional<ExtensionAt> at;  // the ECH extension
};

Result<OuterParts> SplitOuter(ByteSpan outer_message) {
  auto outer = Structure(outer_message);
  if (!outer.ok()) return outer.err();
  auto l = Layout(*outer);
  if (!l.ok()) return l.err();
  auto at = FindExtension(*outer, *l, ext::kEncryptedClientHello);
  if (!at.ok()) return at.err();
  return OuterParts{*outer, *l, *at};
}

// A decrypted inner hello that does not decode: whoever sealed it had our
// key, so it is no offer to refuse but a broken one (RFC 9849 section 5.1).
Error MalformedInner(const Error& e) {
  return Error(Code::kIllegalParameter, e.message(), alert::kIllegalParameter);
}

// The inner hello message from its decrypted encoding.
Result<Bytes> InnerMessage(const OuterParts& p, ByteSpan encoded) {
  ByteSpan sid =
      p.structure.subspan(p.layout.session_id + 1, p.layout.after_sid - p.layout.session_id - 1);
  auto inner = DecodeEchInner(
      encoded, sid, p.structure.subspan(p.layout.extensions, p.layout.end - p.layout.extensions));
  if (!inner.ok()) return inner.err();
  Bytes message{hs::kClientHello, 0, 0, 0};
  PutU24(message, 1, inner->size());
  message.insert(message.end(), inner->begin(), inner->end());
  return message;
}

}  // namespace

Result<std::optional<EchReceiver::Opened>> EchReceiver::Open(const std::vector<EchKey>& keys,
                                                             ByteSpan outer_message) {
  using Maybe = std::optional<Opened>;
  auto p = SplitOuter(outer_message);
  if (!p.ok() || !p->at) return Maybe();
  auto offer = ParseEchOuterExtension(p->structure.subspan(p->at->body, p->at->size));
  if (!offer.ok()) return Maybe();
  auto aad = EchOuterAad(p->structure);
  if (!aad.ok()) return Maybe();
  auto opened = OpenWithKeys(keys, *offer, *aad);
  if (!opened) return Maybe();
  auto inner = InnerMessage(*p, opened->plaintext);
  if (!inner.ok()) return MalformedInner(inner.err());
  return Maybe(Opened{EchReceiver(offer->config_id, offer->suite, std::move(opened->context)),
                      std::move(*inner)});
}

Result<Bytes> EchReceiver::OpenSecond(ByteSpan outer_message) {
  auto p = SplitOuter(outer_message);
  if (!p.ok()) return p.err();
  if (!p->at) {
    return Error(Code::kHandshakeFailure, "ECH: the second hello drops the encrypted hello",
                 alert::kMissingExtension);
  }
  auto offer = ParseEchOuterExtension(p->structure.subspan(p->at->body, p->at->size));
  if (!offer.ok()) return offer.err();
  if (offer->config_id != config_id_ || offer->suite.kdf != suite_.kdf ||
      offer->suite.aead != suite_.aead) {
    return Error(Code::kIllegalParameter, "ECH: the second hello changes the config or suite");
  }
  if (!offer->enc.empty())
    return Error(Code::kIllegalParameter, "ECH: the second hello carries a new encapsulated key");
  auto aad = EchOuterAad(p->structure);
  if (!aad.ok()) return aad.err();
  auto encoded = context_.Open(*aad, ByteSpan(offer->payload.data(), offer->payload.size()));
  if (!encoded.ok()) {
    return Error(Code::kDecode, "ECH: the second inner hello does not open", alert::kDecryptError);
  }
  auto inner = InnerMessage(*p, *encoded);
  if (!inner.ok()) return MalformedInner(inner.err());
  return inner;
}

std::optional<Bytes> OpenEchHello(const std::vector<EchKey>& keys, ByteSpan outer_message) {
  auto opened = EchReceiver::Open(keys, outer_message);
  if (!opened.ok() || !*opened) return std::nullopt;
  return std::move((*opened)->inner);
}

Bytes EchConfirmationFor(const EVP_MD* md, ByteSpan inner_message, ByteSpan server_hello_message) {
  if (inner_message.size() < kHeader + 2 + 32 || server_hello_message.size() < kEchConfirmationOffset + 8) return {};
  Bytes sh(server_hello_message.begin(), server_hello_message.end());
  std::fill(sh.begin() + kEchConfirmationOffset, sh.begin() + kEchConfirmationOffset + 8, 0);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes hash(static_cast<size_t>(EVP_MD_size(md)));
  unsigned int n = 0;
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, inner_message.data(), inner_message.size());
  EVP_DigestUpdate(ctx, sh.data(), sh.size());
  EVP_DigestFinal_ex(ctx, hash.data(), &n);
  EVP_MD_CTX_free(ctx);
  return EchAcceptConfirmation(md, inner_message.subspan(kHeader + 2, 32), hash);
}

Bytes EchConfirmationAfter(const Transcript& transcript, ByteSpan inner_random, ByteSpan message,
                           size_t at, std::string_view label) {
  if (at + kEchConfirmationSize > message.size()) return {};
  Bytes zeroed(message.begin(), message.end());
  std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(at),
            zeroed.begin() + static_cast<std::ptrdiff_t>(at + kEchConfirmationSize), 0);
  return EchAcceptConfirmation(transcript.md(), inner_random, transcript.HashWith(zeroed), label);
}

Result<std::optional<size_t>> EchRetryConfirmationAt(ByteSpan retry_message) {
  if (retry_message.size() < kHeader) return Bad("short HelloRetryRequest");
  ByteReader r(retry_message.subspan(kHeader));
  std::span<const uint8_t> skip;
  ByteReader exts;
  if (!r.Skip(2 + 32) || !r.ReadPrefixed8(skip) || !r.Skip(2 + 1) || !r.ReadPrefixed16(exts)) {
    return Bad("bad HelloRetryRequest");
  }
  while (!exts.Done()) {
    uint16_t type = 0;
    std::span<const uint8_t> body;
    if (!exts.ReadU16(type) || !exts.ReadPrefixed16(body))
      return Bad("bad HelloRetryRequest extensions");
    if (type != ext::kEncryptedClientHello) continue;
    if (body.size() != kEchConfirmationSize)
      return Bad("HelloRetryRequest with a malformed ECH confirmation");
    return std::optional<size_t>(static_cast<size_t>(body.data() - retry_message.data()));
  }
  return std::optional<size_t>();
}

Bytes EncodeEchConfigList(const std::vector<EchConfig>& configs) {
  Bytes out(2);
  for (const auto& c : configs) out.insert(out.end(), c.raw.begin(), c.raw.end());
  out[0] = static_cast<uint8_t>((out.size() - 2) >> 8);
  out[1] = static_cast<uint8_t>(out.size() - 2);
  return out;
}

}  // namespace tivane::platform::tls
