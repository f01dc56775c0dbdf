/*
 * Carries UDP datagrams over a byte stream as length-prefixed frames, and derives the id that
 * marks a client's UDP source. PacketWriter announces the destination and id in its first frame
 * and switches to a shorter form afterwards; PacketReader takes that shorter form apart again.
 * ReloadSettings fills the shared settings from the environment, and GetGlobalID hashes with the
 * key stored there, so a reload must have run before ids are computed.
 */
#include "common/xudp/xudp.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/ctx/cone.h"
#include "common/errors/errors.h"
#include "common/platform/platform.h"
#include "common/protocol/address_parser.h"
#include "common/session/session.h"
#include "platform/bytes/byte_reader.h"
#include "platform/crypto/blake3.h"
#include "platform/sync/sync.h"

namespace korrin::common::xudp {
namespace {

namespace bytes = tivane::platform::bytes;

// Room a frame needs besides its payload; larger datagrams do not fit one buffer.
constexpr std::int32_t kFrameReserve = 666;

// The writer emits New and Keep. The reader accepts Keep and KeepAlive and treats any other status
// as the end of the stream.
enum : std::uint8_t { kStatusNew = 1, kStatusKeep = 2, kStatusEnd = 3, kStatusKeepAlive = 4 };
constexpr std::uint8_t kOptionData = 1;
constexpr std::uint8_t kNetworkUDP = 2;

const protocol::AddressSerializer& Codec() {
  static const auto codec = protocol::NewStandardAddressParser();
  return *codec;
}

// The key needs the mutex because it is 32 bytes wide; show is atomic so that GetGlobalID can test
// it without locking. has_key lets a reload without a configured value keep the earlier key, and
// with it the ids already handed out.
struct Settings {
  tivane::platform::sync::Mutex mu;
  std::array<std::uint8_t, 32> key GUARDED_BY(mu){};
  bool has_key GUARDED_BY(mu) = false;
  std::atomic<bool> show{false};
};

// Built on first use, so static initialisers can reach it whatever their order.
Settings& TheSettings() {
  static Settings s;
  return s;
}

const bool kRegistered = [] {
  platform::RegisterEnvReload(ReloadSettings);
  return true;
}();

// Returns a copy, so hashing happens outside the lock and a concurrent reload cannot change the
// key halfway.
std::array<std::uint8_t, 32> BaseKey() {
  Settings& s = TheSettings();
  tivane::platform::sync::MutexLock lock(s.mu);
  return s.key;
}

std::string GlobalIDText(const GlobalID& id) {
  std::string out = "[";
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(id[i]);
  }
  return out + "]";
}

bool IsCountedInbound(const std::string& name) {
  return name == "dokodemo-door" || name == "socks" || name == "shadowsocks" || name == "tun";
}

}  // namespace

// Collects six bits per character and emits a byte whenever eight are there. "QUI" is 16, 20, 8:
// after two characters acc is 1044 with 12 bits, giving 65 and leaving 4; the third makes 264 with
// 10 bits, giving 66.
Base64Decoded DecodeBase64URLPrefix(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  Base64Decoded d;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = value(c);
    // ok stays false, but the bytes decoded so far are returned. A 32-byte key written as 43
    // characters plus a padding sign therefore still yields all 32 bytes.
    if (v < 0) return d;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      d.bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // A lone last character carries no whole byte. The bits under a byte
  // boundary are ignored, whatever they hold.
  d.ok = s.size() % 4 != 1;
  return d;
}

std::optional<std::vector<std::uint8_t>> DecodeBase64URL(std::string_view s) {
  Base64Decoded d = DecodeBase64URLPrefix(s);
  if (!d.ok) return std::nullopt;
  return std::move(d.bytes);
}

// The show flag is stored first, so it takes effect even when the key is then rejected.
error ReloadSettings() {
  Settings& s = TheSettings();
  std::string show = platform::NewEnvFlag("korrin.xudp.show").GetValue(nullptr);
  for (char& c : show) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  s.show.store(show == "true", std::memory_order_relaxed);

  std::string value = platform::NewEnvFlag("korrin.xudp.basekey").GetValue(nullptr);
  tivane::platform::sync::MutexLock lock(s.mu);
  if (!value.empty()) {
    std::vector<std::uint8_t> key = DecodeBase64URLPrefix(value).bytes;
    // The check comes before the copy, so a wrong length can neither overrun the array nor disturb
    // the key in use.
    if (key.size() != 32) {
      // The configured value itself stays out of the message: it is a secret.
      return errors::New("korrin.xudp.basekey: invalid value (BaseKey must be 32 bytes)", " len ",
                         key.size());
    }
    std::copy(key.begin(), key.end(), s.key.begin());
    s.has_key = true;
  } else if (!s.has_key) {
    // Reached once per process at most: without a configured key, ids are stable within a run but
    // differ between runs.
    if (RAND_bytes(s.key.data(), 32) != 1) Must(MakeError("xudp: system random source failed"));
    s.has_key = true;
  }
  return nullptr;
}

GlobalID GetGlobalID(const Context& ctx) {
  GlobalID id{};
  if (!ctx::ConeFromContext(ctx)) return id;
  auto in = session::InboundFromContext(ctx);
  if (!in || in->Source.Network != net::UDP || !IsCountedInbound(in->Name)) return id;
  std::string source = in->Source.String();
  auto key = BaseKey();
  auto h = tivane::platform::crypto::Blake3::Keyed(key);
  h.Update(source);
  // The output span is 8 bytes long, so the id is the first 8 bytes of the hash.
  h.Finalize(id);
  if (TheSettings().show.load(std::memory_order_relaxed)) {
    errors::LogInfo(ctx, "XUDP inbound.Source.String(): ", source, "\tglobalID: ", GlobalIDText(id),
                    "\n");
  }
  return id;
}

// Frame layout: two bytes of metadata length, two of session id, status, option, the status's own
// fields, then two bytes of payload length and the payload. Numbers are big-endian. Datagrams that
// are empty or too large are dropped without an error.
error PacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer frames;
  for (auto& b : mb) {
    if (!b || b->IsEmpty() || b->Len() + kFrameReserve > buf::BufferSize) continue;
    buf::BufferPtr f = buf::New();
    // Holds the place of the metadata length, known only once the address is written, and supplies
    // the session id.
    const std::uint8_t head[4] = {0, 0, 0, 0};
    f->Write(head);
    bool ok = true;
    // Dest.Network doubles as the "nothing announced yet" flag. It is cleared only after the
    // address was written, so when the codec refuses it the next datagram tries the opening form
    // again.
    if (Dest.Network == net::UDP) {
      const std::uint8_t meta[3] = {kStatusNew, kOptionData, kNetworkUDP};
      f->Write(meta);
      ok = !Codec().WriteAddressPort(*f, Dest.Address, Dest.Port);
      if (ok && b->UDP) f->Write(GlobalID);
      if (ok) Dest.Network = net::Unknown;
    } else {
      const std::uint8_t meta[2] = {kStatusKeep, kOptionData};
      f->Write(meta);
      if (b->UDP) {
        const std::uint8_t net_udp = kNetworkUDP;
        f->Write(std::span<const std::uint8_t>(&net_udp, 1));
        ok = !Codec().WriteAddressPort(*f, b->UDP->Address, b->UDP->Port);
      }
    }
    if (!ok) continue;  // an address the codec refuses: no malformed frame goes out
    // The length does not count its own two bytes. A Keep frame without an address has 6 bytes so
    // far, so l is 4, the smallest value the reader accepts.
    std::int32_t l = f->Len() - 2;
    f->SetByte(0, static_cast<std::uint8_t>(l >> 8));
    f->SetByte(1, static_cast<std::uint8_t>(l));
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(b->Len() >> 8),
                                 static_cast<std::uint8_t>(b->Len())};
    f->Write(len);
    f->Write(b->Bytes());
    frames.push_back(std::move(f));
  }
  // The payloads were copied into the frames, so the input buffers can go back before the write.
  buf::ReleaseMulti(mb);
  if (frames.empty()) return nullptr;
  return Writer->WriteMultiBuffer(std::move(frames));
}

// Loops until a frame yields a datagram, so callers never see an empty success. Each pass starts
// with a fresh buffer, which holds first the metadata and then the payload.
buf::ReadResult PacketReader::ReadMultiBuffer() {
  for (;;) {
    if (error e = io::ReadFull(*Reader, cache_).err) return {{}, e};
    std::uint16_t l = 0;
    bytes::ByteReader(cache_).ReadU16(l);  // the two bytes were read
    // Fewer than 4 bytes cannot hold session id, status and option.
    if (l < 4) return {{}, io::ErrEOF()};
    buf::BufferPtr b = buf::New();
    if (error e = b->ReadFullFrom(*Reader, l).err) return {{}, e};
    // Session id (always 0 here), status, option, then the status's own fields.
    bytes::ByteReader meta(b->Bytes());
    std::uint8_t status = 0, option = 0, network = 0;
    meta.Skip(2);
    meta.ReadU8(status);
    meta.ReadU8(option);  // l >= 4: both are there
    bool drop = false;
    std::shared_ptr<const net::Destination> source;
    if (status == kStatusKeep) {
      if (meta.ReadU8(network) && network == kNetworkUDP) {
        // The offset is 5 here (session id, status, option, network), which leaves the buffer at
        // the address for the codec.
        b->Advance(static_cast<std::int32_t>(meta.offset()));
        protocol::AddressPort ap = Codec().ReadAddressPort(nullptr, *b);
        if (ap.err) return {{}, ap.err};
        source = std::make_shared<const net::Destination>(
            net::Destination{ap.Address, ap.Port, net::UDP});
      }
    } else if (status == kStatusKeepAlive) {
      // A keep-alive may still carry data; it is read below and discarded so that the next frame
      // starts at the right byte.
      drop = true;
    } else {
      return {{}, io::ErrEOF()};
    }
    b->Clear();
    if (option == kOptionData) {
      if (error e = io::ReadFull(*Reader, cache_).err) return {{}, e};
      std::uint16_t n = 0;
      bytes::ByteReader(cache_).ReadU16(n);
      if (n != 0) {
        if (error e = b->ReadFullFrom(*Reader, n).err) return {{}, e};
        if (!drop) {
          // source is null when the frame named no address, and the datagram then carries none.
          b->UDP = std::move(source);
          return {buf::MultiBuffer(std::move(b)), nullptr};
        }
      }
    }
    // Keep-alives, frames without data and empty datagrams carry nothing to deliver.
  }
}

}  // namespace korrin::common::xudp
