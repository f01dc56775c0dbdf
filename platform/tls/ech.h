#pragma once

// The sealed part of Encrypted Client Hello (RFC 9849 sections 5-7): the
// client's "outer" extension carrying the encrypted inner ClientHello, the
// server's opening of it, and the acceptance signal in ServerHello.random.
// Hellos here are ClientHello structures without the 4-byte handshake header.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/tls/ech_config.h"
#include "platform/tls/hpke.h"

namespace tivane::platform::tls {

inline constexpr uint8_t kEchOuter = 0;
inline constexpr uint8_t kEchInner = 1;
// The body of the inner hello's ECH extension: the type alone.
inline constexpr uint8_t kEchInnerBody[] = {kEchInner};

// HPKE's info for a config: "tls ech", a zero byte and the whole ECHConfig.
Bytes EchInfo(const EchConfig& config);

// The inner hello as it is encrypted: its session id emptied, then zeros up
// to the padding rule (the name's room under maximum_name_length, then a
// multiple of 32).
Result<Bytes> EncodeEchInner(ByteSpan inner_hello, size_t server_name_length, uint8_t maximum_name_length);
// The inner hello back from its encoding: the padding checked and dropped,
// the outer hello's session id put back.
Result<Bytes> DecodeEchInner(ByteSpan encoded, ByteSpan outer_session_id);

// The outer extension's fields.
struct EchOuterExtension {
  EchCipherSuite suite{};
  uint8_t config_id = 0;
  Bytes enc;
  Bytes payload;
};
Bytes EncodeEchOuterExtension(const EchOuterExtension& e);
Result<EchOuterExtension> ParseEchOuterExtension(ByteSpan body);

// The client's offer: the HPKE sender set up for the chosen config, and the
// outer extension whose payload is sealed once the outer hello is final.
class EchSender {
 public:
  static Result<EchSender> Create(const EchChoice& choice, ByteSpan ikm_e = {});
  // The outer extension with a zero payload of the sealed length, to put into
  // the outer hello before it is sealed over.
  Bytes PlaceholderExtension(size_t encoded_inner_length) const;
  // The payload for the encoded inner hello, given the outer hello that
  // carries the placeholder (its bytes are the additional data).
  Result<Bytes> Seal(ByteSpan outer_hello_aad, ByteSpan encoded_inner);

 private:
  EchSender(EchChoice choice, hpke::SenderSetup setup) : choice_(std::move(choice)), setup_(std::move(setup)) {}
  EchChoice choice_;
  hpke::SenderSetup setup_;
};

// The server's side: the first key whose config id and suite fit opens the
// payload; nothing fits or opens -> nullopt (the server then answers with
// the outer hello and its retry configs).
std::optional<Bytes> OpenEchPayload(const std::vector<EchKey>& keys, const EchOuterExtension& offer,
                                    ByteSpan outer_hello_aad);

// The outer hello's bytes with the payload of its ECH extension zeroed: the
// additional data both sides seal and open over. The extension must be there.
Result<Bytes> EchOuterAad(ByteSpan outer_hello);

// The 8 bytes the server puts at the end of ServerHello.random to say that
// it took the inner hello: from the inner random and the hash of the inner
// transcript up to a ServerHello whose last 8 random bytes are zero.
Bytes EchAcceptConfirmation(const EVP_MD* md, ByteSpan inner_random, ByteSpan transcript_hash);

// Whole handshake messages (4-byte header included) from here on.

// The server_name body naming one host.
Bytes ServerNameBody(std::string_view name);
// The hello message with the body of extension `id` replaced, or the
// extension appended when the hello has none.
Result<Bytes> SetHelloExtension(ByteSpan hello_message, uint16_t id, ByteSpan body);

// The two hellos of an offer. The inner one carries the real name and the
// inner mark; the outer one is a copy (same key shares, session id and
// suites) with its own random, the public name and the sealed inner hello.
struct EchHellos {
  Bytes inner;
  Bytes outer;
};
Result<EchHellos> SealEchHellos(ByteSpan hello_message, const EchChoice& choice, size_t inner_name_length,
                                ByteSpan outer_random);
// The inner hello message hidden in an outer one, when one of the keys opens
// it; nullopt when none does or the outer hello has no ECH extension.
std::optional<Bytes> OpenEchHello(const std::vector<EchKey>& keys, ByteSpan outer_message);
// The confirmation for a ServerHello message answering the inner hello: over
// the inner hello and the ServerHello with its last 8 random bytes zeroed.
Bytes EchConfirmationFor(const EVP_MD* md, ByteSpan inner_message, ByteSpan server_hello_message);
// Where that confirmation sits in a ServerHello message.
inline constexpr size_t kEchConfirmationOffset = 4 + 2 + 24;

// A list of configs as an ECHConfigList (the retry configs a server sends).
Bytes EncodeEchConfigList(const std::vector<EchConfig>& configs);

}  // namespace tivane::platform::tls
