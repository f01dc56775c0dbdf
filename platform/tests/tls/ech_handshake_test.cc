// Encrypted Client Hello between our client and our server: the outer hello
// names only the public name, the server answers the inner one, and a server
// that cannot open the offer proves the public name and offers retry configs.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "platform/bytes/byte_writer.h"
#include "platform/tls/client.h"
#include "platform/tls/constants.h"
#include "platform/tls/ech.h"
#include "platform/tls/hello_parser.h"
#include "platform/tls/presets.h"
#include "platform/tls/server.h"
#include "testutil/dial.h"
#include "testutil/ech_keys.h"
#include "testutil/loopback.h"
#include "testutil/pki.h"

namespace tivane::platform::tls {
namespace {

// Neither name contains the other, so finding this one in wire bytes cannot be a stray match on
// the public name.
constexpr const char* kHidden = "hidden.example";
constexpr const char* kPublic = "public.example";

struct Pki : testing::EchPki {
  Pki() : EchPki(kHidden, kPublic) {}
};

// The server thread fills in the server fields and server_got, so they are complete only once that
// thread has been joined. They keep their defaults if it stops early.
struct Outcome {
  Status client, server;
  ConnectionState client_state;
  ServerState server_state;
  Bytes sent_hello;  // what went on the wire
  Bytes server_got;
};

// kByName picks the certificate from the name the server sees; kHiddenOnly presents the hidden
// name's leaf even when the outer hello is being answered.
enum class Leaf { kByName, kHiddenOnly };

Outcome Handshake(const Pki& pki, const HelloSpec& spec, std::optional<Bytes> list,
                  std::vector<EchKey> keys, Bytes retry_configs, Leaf leaf = Leaf::kByName,
                  const std::function<void(ServerConfig&)>& tune = {}) {
  auto cfg = std::make_shared<ServerConfig>();
  // Runs before the ECH keys, retry configs and certificate callback are set, so a tune function
  // cannot change those three; it is meant for fields such as groups and cipher suites.
  if (tune) tune(*cfg);
  cfg->ech_keys = std::move(keys);
  cfg->ech_retry_configs = std::move(retry_configs);
  // The client verifies the hidden name when its offer is accepted and the public name when it is
  // refused, so choosing by server_name gives it a leaf that fits either outcome. pki is held by
  // reference, which works because the server is joined before this function returns.
  cfg->select_certificate = [&pki, leaf](const HelloExchange& h) -> Result<ServerCertificate> {
    if (leaf == Leaf::kHiddenOnly || h.client_hello.server_name == kHidden) return pki.hidden;
    return pki.public_leaf;
  };
  testing::LoopbackListener l;
  Outcome o;
  std::jthread server([&] {
    auto t = l.Accept();
    if (!t) return;
    Server s(*t, cfg);
    o.server = s.Handshake();
    // Taken before the status check, because the tests of refused offers look at the server's
    // state after a failed handshake.
    o.server_state = s.state();
    if (!o.server.ok()) return;
    uint8_t buf[64];
    auto n = s.Read(buf);
    if (n.ok()) o.server_got.assign(buf, buf + *n);
    (void)s.Close();
  });
  ClientConfig cc = testing::TrustingConfig(pki.ca_pem, kHidden);
  cc.ech_config_list = std::move(list);
  auto d = testing::Dial(l.port(), spec, cc, kHidden);
  o.client = d.status;
  if (d.client) {
    o.client_state = d.client->state();
    // Copied out because the client ends with this function. After a HelloRetryRequest this is the
    // second hello, not the first.
    o.sent_hello.assign(d.client->sent_client_hello().begin(), d.client->sent_client_hello().end());
    if (o.client.ok()) {
      const std::string ping = "ping";
      // The server thread waits for this in its single Read. Without it the join below would be
      // waiting on a server with nothing to read, while d keeps the connection open.
      EXPECT_TRUE(d.client->Write(ByteSpan(reinterpret_cast<const uint8_t*>(ping.data()), ping.size())).ok());
    }
  }
  // An explicit join, because the thread writes into o. The jthread's own join runs in its
  // destructor, which may come after the return value has been taken from o.
  server.join();
  return o;
}

// A plain byte search is enough because a hello carries its server name as unencoded ASCII.
bool Shows(const Bytes& wire, const std::string& text) {
  return std::search(wire.begin(), wire.end(), text.begin(), text.end()) != wire.end();
}

TEST(EchHandshake, InnerNameReachesTheServerBehindThePublicName) {
  Pki pki;
  auto key = testing::MakeEchKey(7, kPublic, 32);
  // A plain hello (no ECH extension of its own) and Chrome's (GREASE ECH in place).
  for (const HelloSpec& spec : {PlainSpec(), *FindPreset("chrome_133")}) {
    SCOPED_TRACE(spec.name);
    Outcome o = Handshake(pki, spec, key.config_list, {key.key}, {});
    ASSERT_TRUE(o.client.ok()) << o.client.ToString();
    ASSERT_TRUE(o.server.ok()) << o.server.ToString();
    EXPECT_TRUE(o.client_state.ech_accepted);
    EXPECT_TRUE(o.server_state.ech_accepted);
    // The server reports the inner name, while the bytes on the wire, parsed below, give the
    // public one. Both together show that the inner hello was the one answered.
    EXPECT_EQ(o.server_state.server_name, kHidden);
    EXPECT_EQ(std::string(o.server_got.begin(), o.server_got.end()), "ping");
    auto outer = ParseClientHello(o.sent_hello);
    ASSERT_TRUE(outer.ok());
    EXPECT_EQ(outer->server_name, kPublic);
    EXPECT_TRUE(outer->ech) << "the outer hello carries the sealed inner one";
    EXPECT_FALSE(Shows(o.sent_hello, kHidden)) << "the inner name shows on the wire";
  }
}

// The client's config and the server's key share the id 7, so where the server has a key it cannot
// dismiss the offer by id and has to fail at opening it. The client then finishes verifying
// against the public name before it reports the refusal.
TEST(EchHandshake, RefusedOfferProvesThePublicNameAndHandsBackRetryConfigs) {
  Pki pki;
  auto served = testing::MakeEchKey(7, kPublic);
  auto stale = testing::MakeEchKey(7, kPublic);  // same id, another key: a config the server no longer has
  struct Case {
    const char* name;
    std::vector<EchKey> server_keys;
    Bytes retry_configs;
  } cases[] = {
      {"stale config, retry configs offered", {served.key}, served.config_list},
      {"stale config, no retry configs", {served.key}, {}},
      {"server without ECH", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Handshake(pki, PlainSpec(), stale.config_list, c.server_keys, c.retry_configs);
    EXPECT_EQ(o.client.code(), Code::kEchRejected) << o.client.ToString();
    EXPECT_FALSE(o.client_state.ech_accepted);
    // Byte for byte what the server was configured with, and empty in the rows that configure
    // none.
    EXPECT_EQ(o.client_state.ech_retry_configs, c.retry_configs);
    // The server answered the outer hello and hears why the client left.
    EXPECT_EQ(o.server_state.server_name, kPublic);
    EXPECT_FALSE(o.server_state.ech_accepted);
    // In TLS 1.3 the server is still waiting for the client's Finished when the client gives up,
    // so the alert surfaces as the server's handshake error.
    EXPECT_NE(o.server.message().find("ech_required"), std::string::npos) << o.server.ToString();
  }
  // The retry configs work for the next attempt.
  Outcome again = Handshake(pki, PlainSpec(), served.config_list, {served.key}, served.config_list);
  EXPECT_TRUE(again.client.ok()) << again.client.ToString();
  EXPECT_TRUE(again.client_state.ech_accepted);
}

TEST(EchHandshake, RefusingServerMustProveThePublicName) {
  Pki pki;
  auto served = testing::MakeEchKey(1, kPublic);
  auto stale = testing::MakeEchKey(1, kPublic);
  // The hidden name's leaf does not name the public name: a refusal is not
  // taken from a server that cannot prove it.
  Outcome o = Handshake(pki, PlainSpec(), stale.config_list, {served.key}, served.config_list, Leaf::kHiddenOnly);
  // Not kEchRejected: a caller that retries on that code would otherwise be acting on configs from
  // a server that has not proved the public name.
  EXPECT_EQ(o.client.code(), Code::kNameMismatch) << o.client.ToString();
}

// A configured list that cannot be used has to stop the connection. Falling back to a hello
// without ECH would put the hidden name on the wire.
TEST(EchHandshake, UnusableListFailsBeforeAnythingIsSent) {
  Pki pki;
  struct Case {
    const char* name;
    Bytes list;
  } cases[] = {
      // The list a configuration falls back to when it has none that works.
      {"unusable placeholder", {0x01, 0x01, 0x04, 0x05, 0x01, 0x04}},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackListener l;
    ClientConfig cc = testing::TrustingConfig(pki.ca_pem, kHidden);
    // Assigning an empty list still sets the option, so the empty row means ECH was asked for with
    // nothing to use, which differs from leaving the list unset.
    cc.ech_config_list = c.list;
    std::jthread peer([&] {
      auto t = l.Accept();
      ASSERT_TRUE(t);
      uint8_t b[16];
      auto n = t->Read(b);
      // At most an alert record: no hello went out.
      EXPECT_TRUE(!n.ok() || *n == 0 || b[0] == 21) << "the client sent a hello";
    });
    auto d = testing::Dial(l.port(), PlainSpec(), cc, kHidden);
    EXPECT_EQ(d.status.code(), Code::kConfig) << d.status.ToString();
    // Ends the connection so that the peer's Read returns; its thread is joined when this
    // iteration's scope closes.
    if (d.client) d.client->Shutdown();
    if (d.transport) d.transport->Shutdown();
  }
}

TEST(EchHandshake, HelloRetryRequestCarriesTheOfferIntoTheSecondHello) {
  Pki pki;
  auto served = testing::MakeEchKey(7, kPublic, 32);
  auto stale = testing::MakeEchKey(7, kPublic);
  // The client shares X25519 only; a server that wants P-256 asks again.
  struct Case {
    const char* name;
    uint16_t suite;
    const testing::EchTestKey* offered;
    bool taken;
  } cases[] = {
      {"taken, SHA-256 transcript", suite::kAes128GcmSha256, &served, true},
      {"taken, SHA-384 transcript", suite::kAes256GcmSha384, &served, true},
      {"refused, retry configs handed back", suite::kAes128GcmSha256, &stale, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Handshake(pki, PlainSpec(), c.offered->config_list, {served.key},
                          served.config_list, Leaf::kByName, [&](ServerConfig& s) {
                            // With P-256 as the only group the client's X25519 share is no use,
                            // which forces the HelloRetryRequest. The single suite fixes the
                            // transcript hash, SHA-256 or SHA-384, which the ECH confirmation
                            // depends on.
                            s.groups = {group::kSecp256r1};
                            s.cipher_suites = {c.suite};
                          });
    EXPECT_TRUE(o.client_state.retried);
    EXPECT_TRUE(o.server_state.retried);
    // The second hello on the wire is an outer one too, under the first context.
    auto outer = ParseClientHello(o.sent_hello);
    ASSERT_TRUE(outer.ok());
    EXPECT_EQ(outer->server_name, kPublic);
    ASSERT_TRUE(outer->ech);
    // An empty enc means no new key was encapsulated: the second offer continues the HPKE context
    // of the first hello. This holds for the refused row too, since the client cannot yet act on a
    // refusal.
    EXPECT_TRUE(outer->ech->enc.empty());
    EXPECT_FALSE(Shows(o.sent_hello, kHidden)) << "the inner name shows on the wire";
    if (c.taken) {
      ASSERT_TRUE(o.client.ok()) << o.client.ToString();
      ASSERT_TRUE(o.server.ok()) << o.server.ToString();
      EXPECT_TRUE(o.client_state.ech_accepted);
      EXPECT_TRUE(o.server_state.ech_accepted);
      EXPECT_EQ(o.client_state.group, group::kSecp256r1);
      EXPECT_EQ(o.client_state.cipher_suite, c.suite);
      EXPECT_EQ(o.server_state.server_name, kHidden);
      EXPECT_EQ(std::string(o.server_got.begin(), o.server_got.end()), "ping");
    } else {
      EXPECT_EQ(o.client.code(), Code::kEchRejected) << o.client.ToString();
      EXPECT_FALSE(o.client_state.ech_accepted);
      EXPECT_EQ(o.client_state.ech_retry_configs, served.config_list);
      EXPECT_EQ(o.server_state.server_name, kPublic);
      EXPECT_FALSE(o.server_state.ech_accepted);
      EXPECT_NE(o.server.message().find("ech_required"), std::string::npos) << o.server.ToString();
    }
  }
}

// One TLS record's payload from a scripted peer's socket.
std::optional<std::pair<uint8_t, Bytes>> ReadRecord(Transport& t) {
  // Read may return fewer bytes than asked for, so this loops until n have arrived. An error or a
  // zero-length read, the end of the stream, makes it fail.
  auto read_exactly = [&](Bytes& out, size_t n) {
    out.resize(n);
    for (size_t got = 0; got < n;) {
      auto r = t.Read(std::span<uint8_t>(out.data() + got, n - got));
      if (!r.ok() || *r == 0) return false;
      got += *r;
    }
    return true;
  };
  Bytes header, body;
  // The header is type, two version bytes and a big-endian length, so 0x01 0x2c means 300 bytes of
  // body. The || guarantees that the header has been read before its length bytes are used.
  if (!read_exactly(header, 5) || !read_exactly(body, (size_t{header[3]} << 8) | header[4]))
    return std::nullopt;
  return std::make_pair(header[0], std::move(body));
}

Status WriteHandshake(Transport& t, const Bytes& message) {
  // Content type 22, record version 0x0303 and a two-byte length. The message goes out as one
  // plaintext record and is not split, so it has to fit the TLS limit of 16384 bytes.
  Bytes record{22, 3, 3, static_cast<uint8_t>(message.size() >> 8),
               static_cast<uint8_t>(message.size())};
  record.insert(record.end(), message.begin(), message.end());
  return t.Write(record);
}

// A ServerHello message for the first suite (a HelloRetryRequest when the
// share is empty), with an ECH extension when `ech` is set.
Bytes ServerHelloMessage(ByteSpan random, ByteSpan session_id, ByteSpan share,
                         std::optional<Bytes> ech) {
  Bytes out;
  bytes::ByteWriter w(out);
  w.U8(hs::kServerHello);
  w.Prefixed(3, [&] {
    // The legacy version field stays at TLS 1.2; the real version is in the supported_versions
    // extension below.
    w.U16(kTls12);
    // The random is what tells the two messages apart for a client: kRetryRandom marks a
    // HelloRetryRequest, so a caller that leaves the share empty passes that value too.
    w.Bytes(random);
    w.Prefixed(1, [&] { w.Bytes(session_id); });
    w.U16(suite::kAes128GcmSha256);
    w.U8(0);
    w.Prefixed(2, [&] {
      w.U16(ext::kSupportedVersions);
      w.Prefixed(2, [&] { w.U16(kTls13); });
      w.U16(ext::kKeyShare);
      w.Prefixed(2, [&] {
        w.U16(group::kSecp256r1);
        if (!share.empty()) w.Prefixed(2, [&] { w.Bytes(share); });
      });
      // Kept as the last extension, so the confirmation forms the final bytes of the message. The
      // retry test below finds it at size minus 8.
      if (ech) {
        w.U16(ext::kEncryptedClientHello);
        w.Prefixed(2, [&] { w.Bytes(*ech); });
      }
    });
  });
  return out;
}

// A scripted peer opens the offer and answers with a HelloRetryRequest of its own making. In the
// second row it confirms ECH correctly and then sends a ServerHello without a confirmation, which
// the client must treat as an error and not as a refusal.
TEST(EchHandshake, ClientHoldsTheServerToTheVerdictOfItsRetryRequest) {
  Pki pki;
  auto key = testing::MakeEchKey(3, kPublic);
  struct Case {
    const char* name;
    bool well_formed;  // an 8-byte confirmation that fits the inner hello
    Code code;
    const char* text;
  } cases[] = {
      {"confirmation of 7 bytes", false, Code::kDecode,
       "ECH: HelloRetryRequest with a malformed ECH confirmation"},
      {"ServerHello then says nothing", true, Code::kIllegalParameter,
       "the ServerHello does not confirm the ECH that the HelloRetryRequest took"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackListener l;
    std::jthread peer([&] {
      auto t = l.Accept();
      ASSERT_TRUE(t);
      auto first = ReadRecord(*t);
      ASSERT_TRUE(first);
      // The result has two layers: ok with nothing inside means that no key opened the offer. The
      // peer needs the opened inner hello to compute a confirmation the client will accept.
      auto opened = EchReceiver::Open({key.key}, first->second);
      ASSERT_TRUE(opened.ok() && *opened) << "our key does not open the client's offer";
      EchReceiver::Opened* taken = &**opened;
      auto outer = ParseClientHello(first->second);
      ASSERT_TRUE(outer.ok());
      Bytes sid(outer->session_id.begin(), outer->session_id.end());
      // The confirmation starts as zeros because it is computed over the message with these eight
      // bytes zeroed, then written into their place.
      Bytes hrr = ServerHelloMessage(kRetryRandom, sid, {}, Bytes(c.well_formed ? 8 : 7, 0));
      if (c.well_formed) {
        Transcript inner;
        inner.SetHash(EVP_sha256());
        inner.Add(taken->inner);
        // After a HelloRetryRequest, TLS 1.3 replaces the first hello in the transcript with a
        // message holding its hash. The hash must be set before this, and SHA-256 is the one that
        // belongs to the suite in the message.
        inner.ReplaceWithMessageHash();
        size_t at = hrr.size() - 8;
        // The inner hello's random starts at byte 6, after one byte of message type, three of
        // length and two of version.
        Bytes confirm = EchConfirmationAfter(inner, ByteSpan(taken->inner).subspan(6, 32), hrr, at,
                                             kEchHrrAcceptLabel);
        std::copy(confirm.begin(), confirm.end(), hrr.begin() + static_cast<std::ptrdiff_t>(at));
      }
      ASSERT_TRUE(WriteHandshake(*t, hrr).ok());
      if (!c.well_formed) return;
      for (;;) {  // past the compatibility ChangeCipherSpec to the second hello
        auto r = ReadRecord(*t);
        ASSERT_TRUE(r);
        if (r->first == 22) break;
      }
      // For a ServerHello the confirmation would be the last eight bytes of the random; this fixed
      // filler carries none.
      const Bytes random(32, 0x11);
      Bytes share(65, 0x04);
      (void)WriteHandshake(*t, ServerHelloMessage(random, sid, share, std::nullopt));
      // Waiting here keeps the socket open until the client has reacted to the ServerHello.
      uint8_t b[64];
      (void)t->Read(b);  // the client's alert
    });
    ClientConfig cc = testing::TrustingConfig(pki.ca_pem, kHidden);
    cc.ech_config_list = key.config_list;
    auto d = testing::Dial(l.port(), PlainSpec(), cc, kHidden);
    EXPECT_EQ(d.status.code(), c.code) << d.status.ToString();
    EXPECT_EQ(d.status.message(), c.text);
    if (d.transport) d.transport->Shutdown();
  }
}

// This client has no ECH config, so its extension is GREASE and it has no inner hello to check a
// confirmation against. Eight filler bytes must therefore be ignored, while a wrong length is
// still a decode error.
TEST(EchHandshake, GreasingClientChecksTheRetryRequestsEchExtensionOnlyForItsForm) {
  struct Case {
    const char* name;
    size_t confirmation_size;
    bool second_hello;
  } cases[] = {
      {"8 bytes: ignored, the second hello follows", 8, true},
      {"7 bytes: malformed", 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackListener l;
    bool second_hello = false;
    std::jthread peer([&] {
      auto t = l.Accept();
      ASSERT_TRUE(t);
      auto first = ReadRecord(*t);
      ASSERT_TRUE(first);
      auto hello = ParseClientHello(first->second);
      ASSERT_TRUE(hello.ok());
      ASSERT_TRUE(hello->ech) << "the preset sends no GREASE ECH";
      Bytes sid(hello->session_id.begin(), hello->session_id.end());
      ASSERT_TRUE(WriteHandshake(*t, ServerHelloMessage(kRetryRandom, sid, {},
                                                        Bytes(c.confirmation_size, 0x5a)))
                      .ok());
      // Skips other records, such as ChangeCipherSpec, and also ends when the client closes the
      // connection.
      while (auto r = ReadRecord(*t)) {
        if (r->first == 22) {
          second_hello = true;
          break;
        }
        if (r->first == 21) break;  // the client's alert
      }
    });
    ClientConfig cc;  // no certificate is reached
    cc.verify.name = kHidden;
    auto d = testing::Dial(l.port(), *FindPreset("chrome_133"), cc, kHidden);
    // second_hello belongs to the peer thread until this join. In the first row the peer leaves
    // after the second hello, so Dial fails as well, and that row's status is not checked.
    peer.join();
    EXPECT_EQ(second_hello, c.second_hello) << d.status.ToString();
    if (!c.second_hello) {
      EXPECT_EQ(d.status.code(), Code::kDecode) << d.status.ToString();
      EXPECT_EQ(d.status.message(), "ECH: HelloRetryRequest with a malformed ECH confirmation");
    }
    if (d.transport) d.transport->Shutdown();
  }
}

// An outer hello for the public name whose sealed payload is `encoded`, an
// EncodedClientHelloInner the caller may have broken, under `key`'s config.
Bytes OuterSealing(const testing::EchTestKey& key, ByteSpan hello_message, ByteSpan encoded) {
  auto configs = ParseEchConfigList(key.config_list);
  EXPECT_TRUE(configs.ok());
  auto choice = SelectEchConfig(*configs);
  EXPECT_TRUE(choice);
  auto sender = EchSender::Create(*choice);
  EXPECT_TRUE(sender.ok());
  auto outer = SetHelloExtension(hello_message, ext::kServerName, ServerNameBody(kPublic));
  EXPECT_TRUE(outer.ok());
  // The placeholder has the final payload's size and must be in place before sealing, because the
  // outer hello is authenticated along with the payload and its length fields may not change
  // afterwards.
  outer = SetHelloExtension(*outer, ext::kEncryptedClientHello,
                            sender->PlaceholderExtension(encoded.size()));
  EXPECT_TRUE(outer.ok());
  // Drops the four-byte handshake header, since the authenticated data starts at the hello's body.
  auto payload = sender->Seal(ByteSpan(*outer).subspan(4), encoded);
  EXPECT_TRUE(payload.ok());
  // The extension went last, and the payload is its last field.
  auto parsed = ParseClientHello(*outer);
  EXPECT_TRUE(parsed.ok() && parsed->extensions.back().id == ext::kEncryptedClientHello);
  // Overwrites the end of the message, which hits the payload only because the extension is last,
  // as checked just above.
  std::copy(payload->begin(), payload->end(),
            outer->end() - static_cast<std::ptrdiff_t>(payload->size()));
  return *outer;
}

// RFC 9849 sections 5.1 and 7.1: an inner hello that opens under our key but
// does not decode is a broken offer, answered with illegal_parameter; only an
// offer no key opens is refused (answered as the outer hello).
TEST(EchHandshake, InnerHelloThatOpensButDoesNotDecodeIsAnIllegalParameter) {
  Pki pki;
  auto served = testing::MakeEchKey(5, kPublic, 32);
  auto stale = testing::MakeEchKey(5, kPublic, 32);
  HelloOptions options;
  options.server_name = kHidden;
  auto hello = BuildClientHello(PlainSpec(), options);
  ASSERT_TRUE(hello.ok());
  // Adds the extension that marks a hello as an inner one. The row without the mark encodes the
  // hello as it was before this step.
  auto marked = SetHelloExtension(hello->raw(), ext::kEncryptedClientHello, kEchInnerBody);
  ASSERT_TRUE(marked.ok());
  auto encode = [&](const Bytes& message) {
    // The encoded inner form has no handshake header, so its four bytes are cut off here as well.
    auto e = EncodeEchInner(ByteSpan(message).subspan(4), std::string(kHidden).size(), 32);
    EXPECT_TRUE(e.ok());
    return *e;
  };
  Bytes well_formed = encode(*marked);
  Bytes bad_padding = well_formed;
  // Padding after the inner hello must be all zeros, so a single trailing 1 breaks an otherwise
  // valid encoding.
  bad_padding.push_back(1);
  // The last row seals the same broken padding as the first, but for a key the server lacks. It
  // shows that the contents count only once a key has opened the offer.
  struct Case {
    const char* name;
    const testing::EchTestKey* sealed_for;
    Bytes encoded;
    const char* server_error;  // empty: refused, the outer hello is answered
  } cases[] = {
      {"padding not zero", &served, bad_padding, "ECH: non-zero padding"},
      {"no inner mark", &served, encode(hello->raw()), "ECH: inner hello without the inner mark"},
      {"not a hello at all", &served, Bytes(64, 0xab), "ECH: "},
      {"sealed for a key we lack", &stale, bad_padding, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = std::make_shared<ServerConfig>();
    cfg->ech_keys = {served.key};
    cfg->ech_retry_configs = served.config_list;
    cfg->certificate = pki.public_leaf;
    testing::LoopbackListener l;
    Status server_status;
    std::jthread server([&] {
      auto t = l.Accept();
      if (!t) return;
      Server s(*t, cfg);
      HandshakeLimits limits;
      // The test sends one hello and never finishes the handshake, so the deadline keeps a waiting
      // server from hanging the join.
      limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      server_status = s.Handshake(limits);
    });
    auto t = SocketTransport::Connect("127.0.0.1", l.port());
    ASSERT_TRUE(t.ok());
    // Sent over a bare transport because the payload is deliberately broken. The outer hello is
    // derived from the marked one, with its name and ECH extension replaced.
    ASSERT_TRUE(WriteHandshake(**t, OuterSealing(*c.sealed_for, *marked, c.encoded)).ok());
    auto reply = ReadRecord(**t);
    ASSERT_TRUE(reply);
    if (*c.server_error) {
      EXPECT_EQ(reply->first, 21);
      // An alert is two bytes, the level and the description; level 2 is fatal.
      EXPECT_EQ(reply->second, (Bytes{2, alert::kIllegalParameter}));
    } else {
      EXPECT_EQ(reply->first, 22) << "a refused offer is answered with the ServerHello";
    }
    t.value().reset();  // closed: the refused offer's server stops waiting for our Finished
    // Joined before server_status is read, since the server thread writes it.
    server.join();
    if (*c.server_error) {
      EXPECT_EQ(server_status.code(), Code::kIllegalParameter) << server_status.ToString();
      EXPECT_EQ(server_status.message().rfind(c.server_error, 0), 0u) << server_status.ToString();
    }
  }
}

}  // namespace
}  // namespace tivane::platform::tls
