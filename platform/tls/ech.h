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
#include "platform/tls/key_schedule.h"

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
// the outer hello's session id put back, and the outer extensions that an
// ech_outer_extensions entry names copied in its place (`outer_extensions`
// is the outer hello's extension block, without its length).
Result<Bytes> DecodeEchInner(ByteSpan encoded, ByteSpan outer_session_id,
                             ByteSpan outer_extensions = {});

// The outer extension's fields.
struct EchOuterExtension {
  EchCipherSuite suite{};
  uint8_t config_id = 0;
  Bytes enc;
  Bytes payload;
};
Bytes EncodeEchOuterExtension(const EchOuterExtension& e);
Result<EchOuterExtension> ParseEchOuterExtension(ByteSpan body);

// The server's side: the first key whose config id and suite fit opens the
// payload; nothing fits or opens -> nullopt (the server then answers with
// the outer hello and its retry configs).
std::optional<Bytes> OpenEchPayload(const std::vector<EchKey>& keys, const EchOuterExtension& offer,
                                    ByteSpan outer_hello_aad);

// The outer hello's bytes with the payload of its ECH extension zeroed: the
// additional data both sides seal and open over. The extension must be there.
Result<Bytes> EchOuterAad(ByteSpan outer_hello);

inline constexpr std::string_view kEchAcceptLabel = "ech accept confirmation";
inline constexpr std::string_view kEchHrrAcceptLabel = "hrr ech accept confirmation";
// The 8 bytes the server puts at the end of ServerHello.random to say that
// it took the inner hello: from the inner random and the hash of the inner
// transcript up to a ServerHello whose last 8 random bytes are zero.
Bytes EchAcceptConfirmation(const EVP_MD* md, ByteSpan inner_random, ByteSpan transcript_hash,
                            std::string_view label = kEchAcceptLabel);

// Whole handshake messages (4-byte header included) from here on.

// The server's side of an offer one of its keys opened. The HPKE context is
// kept: after a HelloRetryRequest the second outer hello is opened with it.
class EchReceiver {
 public:
  struct Opened;
  // The inner hello message hidden in an outer one, when one of the keys
  // opens it; nullopt when none does or the outer hello has no ECH extension
  // (the server answers the outer hello then). An inner hello that opens but
  // does not decode is an illegal_parameter error: the sender had our key.
  static Result<std::optional<Opened>> Open(const std::vector<EchKey>& keys,
                                            ByteSpan outer_message);
  // The inner hello of the second outer hello: it must name the same config
  // and suite, leave enc empty, and open under the next nonce.
  Result<Bytes> OpenSecond(ByteSpan outer_message);

 private:
  EchReceiver(uint8_t config_id, EchCipherSuite suite, hpke::Context context)
      : config_id_(config_id), suite_(suite), context_(std::move(context)) {}
  uint8_t config_id_;
  EchCipherSuite suite_;
  hpke::Context context_;
};
struct EchReceiver::Opened {
  EchReceiver receiver;
  Bytes inner;
};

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

// The client's offer: the HPKE sender set up for the chosen config. One
// context seals the first hellos and, after a HelloRetryRequest, the second.
class EchSender {
 public:
  static Result<EchSender> Create(const EchChoice& choice, ByteSpan ikm_e = {});
  // The outer extension with a zero payload of the sealed length, to put into
  // the outer hello before it is sealed over. Only the first offer carries
  // the encapsulated key.
  Bytes PlaceholderExtension(size_t encoded_inner_length) const;
  // The payload for the encoded inner hello, given the outer hello that
  // carries the placeholder (its bytes are the additional data).
  Result<Bytes> Seal(ByteSpan outer_hello_aad, ByteSpan encoded_inner);
  // Both hellos for a hello message (whole, header included). The outer
  // random must stay the same across a HelloRetryRequest.
  Result<EchHellos> SealHellos(ByteSpan hello_message, size_t inner_name_length,
                               ByteSpan outer_random);

  const EchChoice& choice() const { return choice_; }

 private:
  EchSender(EchChoice choice, hpke::SenderSetup setup)
      : choice_(std::move(choice)), setup_(std::move(setup)) {}
  EchChoice choice_;
  hpke::SenderSetup setup_;
  bool sealed_ = false;  // a payload went out: the next offer leaves enc empty
};

// EchReceiver::Open without the receiver.
std::optional<Bytes> OpenEchHello(const std::vector<EchKey>& keys, ByteSpan outer_message);
// The confirmation for a ServerHello message answering the inner hello: over
// the inner hello and the ServerHello with its last 8 random bytes zeroed.
Bytes EchConfirmationFor(const EVP_MD* md, ByteSpan inner_message, ByteSpan server_hello_message);
// Where that confirmation sits in a ServerHello message.
inline constexpr size_t kEchConfirmationOffset = 4 + 2 + 24;

// The 8 confirmation bytes at `at` in a ServerHello or HelloRetryRequest
// message: over the transcript so far (its hash chosen) and the message with
// those bytes zeroed, keyed by the inner hello's random.
Bytes EchConfirmationAfter(const Transcript& transcript, ByteSpan inner_random, ByteSpan message,
                           size_t at, std::string_view label);
// Where a HelloRetryRequest message carries its ECH confirmation: nullopt
// when it has no ECH extension, a decode error when the body is not 8 bytes.
Result<std::optional<size_t>> EchRetryConfirmationAt(ByteSpan retry_message);
inline constexpr size_t kEchConfirmationSize = 8;

// A list of configs as an ECHConfigList (the retry configs a server sends).
Bytes EncodeEchConfigList(const std::vector<EchConfig>& configs);

}  // namespace tivane::platform::tls
