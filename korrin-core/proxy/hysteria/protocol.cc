/*
 * Encodes and decodes the Hysteria framing. TCP requests and responses share one builder,
 * writeFramed, and are read back field by field, each length checked before anything of that size
 * is allocated or skipped. A UDP message is serialized into one datagram, or first cut up by
 * FragUDPMessage; on the receiving side a Defragger collects parsed fragments across calls until a
 * packet is complete.
 */
#include "proxy/hysteria/protocol.h"

#include <random>

#include "common/base/random_seed.h"
#include "common/errors/errors.h"

namespace korrin::proxy::hysteria {

namespace errors = korrin::common::errors;

namespace {

// The upper bounds are exclusive, because padding() draws below max: a request carries 64 to 511
// characters, a response 128 to 1023, all within the 4096 that readPadding accepts.
constexpr std::size_t kRequestPaddingMin = 64, kRequestPaddingMax = 512;
constexpr std::size_t kResponsePaddingMin = 128, kResponsePaddingMax = 1024;

std::mt19937_64& generator() {
  static thread_local std::mt19937_64 gen{::korrin::common::RandomSeed()};
  return gen;
}

error readExact(io::Reader& r, std::span<std::uint8_t> p) {
  // A zero length is valid for messages and padding and must not touch the reader.
  if (p.empty()) return nullptr;
  return io::ReadFull(r, p).err;
}

// Padding is skipped in pieces; its content is never looked at.
error skip(io::Reader& r, std::size_t n) {
  std::uint8_t scratch[512];
  while (n > 0) {
    std::size_t k = std::min(n, sizeof scratch);
    if (auto e = readExact(r, std::span(scratch, k))) return e;
    n -= k;
  }
  return nullptr;
}

}  // namespace

Result<std::uint64_t> varintRead(io::Reader& r);

namespace {

error readPadding(io::Reader& r) {
  auto pad = varintRead(r);
  if (!pad.ok()) return pad.err();
  if (*pad > kMaxPaddingLength) return korrin::common::errors::New("invalid padding length");
  return skip(r, *pad);
}

// A fragment held across datagrams must not point into a datagram buffer
// the caller may reuse.
void keep(UDPMessage& m) {
  if (m.owned) return;
  m.owned = std::make_shared<std::vector<std::uint8_t>>(m.Data.begin(), m.Data.end());
  m.Data = std::span<const std::uint8_t>(*m.owned);
}

}  // namespace

// Two bits of the first byte hold the length, so 1, 2, 4 and 8 bytes leave 6, 14, 30 and 62 bits
// for the value. Nothing checks the upper end: v must not exceed kMaxVarint.
std::size_t varintLen(std::uint64_t v) {
  if (v <= 63) return 1;
  if (v <= 16383) return 2;
  if (v <= 1073741823) return 4;
  return 8;
}

// Writes v big-endian, then marks the length in the top two bits of the first byte. For 300 the
// length is 2, the bytes are 01 2c, and OR with 0x40 gives 41 2c.
std::size_t varintPut(std::span<std::uint8_t> out, std::uint64_t v) {
  std::size_t n = varintLen(v);
  static constexpr std::uint8_t prefix[] = {0, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
  for (std::size_t i = 0; i < n; i++) out[n - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  out[0] |= prefix[n - 1];
  return n;
}

Result<std::uint64_t> varintRead(io::Reader& r) {
  std::uint8_t b[8];
  if (auto e = readExact(r, std::span(b, 1))) return e;
  // The top two bits pick the size: 0x41 >> 6 is 1, so two bytes; masking leaves 1, and with 0x2c
  // next the value is 1 * 256 + 44 = 300.
  std::size_t n = std::size_t{1} << (b[0] >> 6);
  if (n > 1) {
    if (auto e = readExact(r, std::span(b + 1, n - 1))) return e;
  }
  std::uint64_t v = b[0] & 0x3f;
  for (std::size_t i = 1; i < n; i++) v = v << 8 | b[i];
  return v;
}

Result<std::uint64_t> varintParse(std::span<const std::uint8_t> in, std::size_t* used) {
  if (in.empty()) return io::ErrEOF();
  std::size_t n = std::size_t{1} << (in[0] >> 6);
  if (in.size() < n) return io::ErrEOF();
  std::uint64_t v = in[0] & 0x3f;
  for (std::size_t i = 1; i < n; i++) v = v << 8 | in[i];
  *used = n;
  return v;
}

std::string padding(std::size_t min, std::size_t max) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto& gen = generator();
  // The distribution includes both ends, hence max - 1; min must be below max.
  std::size_t n = std::uniform_int_distribution<std::size_t>(min, max - 1)(gen);
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s(n, 'a');
  for (auto& c : s) c = letters[pick(gen)];
  return s;
}

namespace {

// Fields of a request or response, built into one exactly sized buffer so
// that they leave in one write.
error writeFramed(io::Writer& w, const std::uint8_t* status, const std::string& text, const std::string& pad) {
  // A null status means a request, which has no status byte. With a 15-byte address and 100 bytes
  // of padding the size is 0 + 1 + 15 + 2 + 100 = 118, since 100 needs a two-byte length.
  std::size_t size = (status ? 1 : 0) + varintLen(text.size()) + text.size() + varintLen(pad.size()) + pad.size();
  std::vector<std::uint8_t> buf(size);
  std::size_t at = 0;
  if (status) buf[at++] = *status;
  at += varintPut(std::span(buf).subspan(at), text.size());
  std::copy(text.begin(), text.end(), buf.begin() + static_cast<std::ptrdiff_t>(at));
  at += text.size();
  at += varintPut(std::span(buf).subspan(at), pad.size());
  std::copy(pad.begin(), pad.end(), buf.begin() + static_cast<std::ptrdiff_t>(at));
  return w.Write(buf).err;
}

}  // namespace

error WriteTCPRequest(io::Writer& w, const std::string& address) {
  return writeFramed(w, nullptr, address, padding(kRequestPaddingMin, kRequestPaddingMax));
}

Result<std::string> ReadTCPRequest(io::Reader& r) {
  auto len = varintRead(r);
  if (!len.ok()) return len.err();
  // Checked before the string is allocated, so the peer's length cannot demand more than 2048
  // bytes.
  if (*len == 0 || *len > kMaxAddressLength) return errors::New("invalid address length");
  std::string addr(*len, '\0');
  if (auto e = readExact(r, std::span(reinterpret_cast<std::uint8_t*>(addr.data()), addr.size()))) return e;
  if (auto e = readPadding(r)) return e;
  return addr;
}

error WriteTCPResponse(io::Writer& w, bool ok, const std::string& message) {
  std::uint8_t status = ok ? 0x00 : 0x01;
  return writeFramed(w, &status, message, padding(kResponsePaddingMin, kResponsePaddingMax));
}

// Unlike an address, the message may be empty. A status other than 0x00 is not an error here but
// ok = false, and the padding is consumed in that case too.
Result<TCPResponse> ReadTCPResponse(io::Reader& r) {
  std::uint8_t status;
  if (auto e = readExact(r, std::span(&status, 1))) return e;
  auto len = varintRead(r);
  if (!len.ok()) return len.err();
  if (*len > kMaxMessageLength) return errors::New("invalid message length");
  std::string msg(*len, '\0');
  if (auto e = readExact(r, std::span(reinterpret_cast<std::uint8_t*>(msg.data()), msg.size()))) return e;
  if (auto e = readPadding(r)) return e;
  return TCPResponse{status == 0x00, std::move(msg)};
}

std::size_t UDPMessage::HeaderSize() const { return kUDPHeaderFixed + varintLen(Addr.size()) + Addr.size(); }

std::size_t UDPMessage::Size() const { return HeaderSize() + Data.size(); }

int UDPMessage::Serialize(std::span<std::uint8_t> buf) const {
  std::size_t size = Size();
  if (buf.size() < size) return -1;
  buf[4] = static_cast<std::uint8_t>(PacketID >> 8);
  buf[5] = static_cast<std::uint8_t>(PacketID);
  buf[6] = FragID;
  buf[7] = FragCount;
  std::size_t at = kUDPHeaderFixed + varintPut(buf.subspan(kUDPHeaderFixed), Addr.size());
  std::copy(Addr.begin(), Addr.end(), buf.begin() + static_cast<std::ptrdiff_t>(at));
  at += Addr.size();
  std::copy(Data.begin(), Data.end(), buf.begin() + static_cast<std::ptrdiff_t>(at));
  return static_cast<int>(size);
}

Result<UDPMessage> ParseUDPMessage(std::span<const std::uint8_t> d) {
  if (d.size() < kUDPHeaderFixed) return io::ErrEOF();
  UDPMessage m;
  m.SessionID = static_cast<std::uint32_t>(d[0]) << 24 | static_cast<std::uint32_t>(d[1]) << 16 |
                static_cast<std::uint32_t>(d[2]) << 8 | d[3];
  m.PacketID = static_cast<std::uint16_t>(d[4] << 8 | d[5]);
  m.FragID = d[6];
  m.FragCount = d[7];
  std::size_t used = 0;
  auto len = varintParse(d.subspan(kUDPHeaderFixed), &used);
  if (!len.ok()) return len.err();
  if (*len == 0 || *len > kMaxAddressLength) return errors::New("invalid address length");
  auto rest = d.subspan(kUDPHeaderFixed + used);
  // At least one data byte must follow the address, so an empty payload is rejected. Data stays a
  // view into d, which has to outlive it unless the bytes are copied.
  if (rest.size() <= *len) return errors::New("invalid message length");
  m.Addr.assign(reinterpret_cast<const char*>(rest.data()), *len);
  m.Data = rest.subspan(*len);
  return m;
}

std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, std::size_t maxSize) {
  if (m.Size() <= maxSize) return {m};
  std::size_t header = m.HeaderSize();
  if (maxSize <= header) return {};
  // Every fragment repeats the full header. With a 24-byte header, maxSize 1200 and 3000 data
  // bytes, room is 1176 and count is 4175 / 1176 = 3: pieces of 1176, 1176 and 648 bytes.
  std::size_t room = maxSize - header;
  std::size_t count = (m.Data.size() + room - 1) / room;
  // The count is one byte: 256 or more fragments cannot be told apart from
  // an unfragmented message, so such a message is not sent at all.
  if (count > 255) return {};
  std::vector<UDPMessage> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; i++) {
    UDPMessage f = m;
    f.FragID = static_cast<std::uint8_t>(i);
    f.FragCount = static_cast<std::uint8_t>(count);
    std::size_t from = i * room;
    f.Data = m.Data.subspan(from, std::min(room, m.Data.size() - from));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  if (m.FragCount <= 1) return m;
  if (m.FragID >= m.FragCount) return std::nullopt;
  // A different packet ID or fragment count drops whatever was collected and starts over. frags_
  // begins empty, so the first fragment ever fed lands here too, even with ID 0. Past this test
  // frags_ has FragCount slots, which keeps the index below in range.
  if (m.PacketID != pktID_ || m.FragCount != frags_.size()) {
    pktID_ = m.PacketID;
    frags_.assign(m.FragCount, std::nullopt);
    size_ = m.Data.size();
    count_ = 1;
    std::size_t slot = m.FragID;
    keep(m);
    frags_[slot] = std::move(m);
    return std::nullopt;
  }
  auto& slot = frags_[m.FragID];
  if (slot.has_value()) return std::nullopt;
  size_ += m.Data.size();
  count_++;
  if (count_ < frags_.size()) {
    keep(m);
    slot = std::move(m);
    return std::nullopt;
  }
  // The last fragment is not copied by keep: its bytes go into joined before the caller can reuse
  // the datagram. Joining follows slot order, so arrival order does not matter.
  slot = m;
  auto joined = std::make_shared<std::vector<std::uint8_t>>();
  joined->reserve(size_);
  for (const auto& f : frags_) joined->insert(joined->end(), f->Data.begin(), f->Data.end());
  // Kept only to drop late duplicates; its view into the caller's datagram
  // would outlive the call.
  slot.emplace();
  m.owned = joined;
  m.Data = std::span<const std::uint8_t>(*joined);
  m.FragID = 0;
  m.FragCount = 1;
  return m;
}

}  // namespace korrin::proxy::hysteria
