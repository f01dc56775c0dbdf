/*
 * Parses, strips and writes PROXY headers. ParseProxyHeader picks the parser from the first bytes
 * and keeps no state, so it is called again on the whole buffer as more arrives. The first Read or
 * address query on a ProxyProtocolConn goes through EnsureHeader, which runs ReadHeader once under
 * a lock and publishes the outcome with an atomic flag. Stream bytes that came with the header are
 * handed out before the inner connection is read again. EncodeProxyHeader is the sending side and
 * shares no state with the rest.
 */
#include "transport/internet/proxy_protocol.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/errors/errors.h"
#include "platform/bytes/byte_reader.h"

namespace korrin::transport::internet {

namespace errors = common::errors;
namespace bytes = tivane::platform::bytes;

namespace {

constexpr std::uint8_t kV2Sig[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::size_t kV2Fixed = 16;  // signature, version and command, family, length

ProxyParse Invalid(const char* why) {
  ProxyParse p;
  p.status = ProxyParse::kInvalid;
  p.err = errors::New("invalid PROXY header: ", why);
  return p;
}

// True when a (possibly short) buf agrees with the start of want.
bool PrefixOf(std::span<const std::uint8_t> buf, std::span<const std::uint8_t> want) {
  std::size_t n = std::min(buf.size(), want.size());
  return std::ranges::equal(buf.first(n), want.first(n));
}

std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Decimal 0..65535 without sign, spaces or leading zeros.
bool ParsePort(std::string_view s, std::uint16_t* out) {
  // Five digits at most keep v under 100000, so the sum cannot overflow before the range check:
  // "0" passes, "080" and "65536" do not.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  *out = static_cast<std::uint16_t>(v);
  return true;
}

bool ParseIP(std::string_view s, bool v6, std::uint8_t* out) {
  char text[INET6_ADDRSTRLEN];
  if (s.empty() || s.size() >= sizeof text) return false;
  std::memcpy(text, s.data(), s.size());
  text[s.size()] = '\0';
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, text, out) == 1;
}

// "PROXY TCP4 src dst sport dport\r\n", "PROXY TCP6 ...", "PROXY UNKNOWN...\r\n".
ProxyParse ParseV1(std::span<const std::uint8_t> buf) {
  bytes::ByteReader r(buf);
  std::span<const std::uint8_t> line_bytes;
  if (!r.Expect(kV1Prefix) ||
      !r.ReadUntil("\r\n", kProxyV1MaxLen - kV1Prefix.size(), line_bytes)) {
    // No whole line yet: either it can still become one, or it is already wrong. Only the first
    // 107 bytes are judged, so a buffer that long without a usable line end is refused instead of
    // waiting for more.
    std::string_view text = AsText(buf.first(std::min(buf.size(), kProxyV1MaxLen)));
    if (text.size() >= kProxyV1MaxLen) return Invalid("version 1 line too long");
    // A lone CR at the end may be the start of the CRLF still to come.
    std::size_t bad = text.find_first_of(std::string_view("\r\n\0", 3));
    if (bad != std::string_view::npos && text.substr(bad) != "\r") {
      return Invalid("broken version 1 line");
    }
    return {};
  }
  ProxyParse p;
  p.status = ProxyParse::kDone;
  p.header.length = r.offset();
  std::string_view line = AsText(line_bytes);
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Invalid("broken version 1 line");
  }
  if (line.starts_with("UNKNOWN")) return p;  // the rest of the line is ignored
  std::string_view f[5];
  for (int i = 0; i < 5; ++i) {
    std::size_t sp = line.find(' ');
    // The first four fields must be followed by a space and the fifth must not, so too few fields,
    // a sixth field or a trailing space all fail here. A doubled space gives an empty field, which
    // the checks below refuse.
    if ((sp == std::string_view::npos) != (i == 4)) return Invalid("version 1 fields");
    f[i] = line.substr(0, sp);
    if (i < 4) line.remove_prefix(sp + 1);
  }
  bool v6 = f[0] == "TCP6";
  if (!v6 && f[0] != "TCP4") return Invalid("version 1 protocol");
  std::uint8_t src[16], dst[16];
  std::uint16_t sport, dport;
  if (!ParseIP(f[1], v6, src) || !ParseIP(f[2], v6, dst) || !ParsePort(f[3], &sport) ||
      !ParsePort(f[4], &dport)) {
    return Invalid("version 1 address");
  }
  std::size_t n = v6 ? 16 : 4;
  p.header.source = net::IPSocketAddr(net::SocketAddr::Kind::TCP, {src, n}, sport);
  p.header.destination = net::IPSocketAddr(net::SocketAddr::Kind::TCP, {dst, n}, dport);
  return p;
}

ProxyParse ParseV2(std::span<const std::uint8_t> buf) {
  bytes::ByteReader r(buf);
  std::uint8_t ver_cmd, fam;
  std::uint16_t len;
  if (!r.Skip(sizeof kV2Sig) || !r.ReadU8(ver_cmd) || !r.ReadU8(fam) || !r.ReadU16(len)) return {};
  if ((ver_cmd >> 4) != 2) return Invalid("version 2 version");
  std::uint8_t cmd = ver_cmd & 0x0F;
  if (cmd > 1) return Invalid("version 2 command");
  // Checked before the payload is awaited, so a length over the limit fails at once and an
  // accepted header fits ReadHeader's buffer.
  if (len > kProxyV2MaxPayload) return Invalid("version 2 header too long");
  bytes::ByteReader body;
  if (!r.ReadReader(len, body)) return {};
  ProxyParse p;
  p.status = ProxyParse::kDone;
  p.header.length = r.offset();
  std::uint8_t family = fam >> 4, proto = fam & 0x0F;
  // The byte 0x21 splits into family 2 (IPv6) and protocol 1 (TCP). This check stands before the
  // LOCAL case, so LOCAL headers with an out-of-range family or protocol are refused too.
  if (family > 3 || proto > 2) return Invalid("version 2 family");
  // LOCAL: the proxy's own connection (a health check); UNSPEC and UNIX
  // carry nothing an IP peer could stand for.
  if (cmd == 0 || family == 0 || family == 3) return p;
  std::size_t n = family == 1 ? 4 : 16;
  std::span<const std::uint8_t> src, dst;
  std::uint16_t sport, dport;  // TLVs after the ports are ignored
  // Family 1 needs 4 + 4 + 2 + 2 = 12 bytes and family 2 needs 36. The declared payload is
  // complete by now, so a shortfall is an error, not a reason to read on.
  if (!body.ReadBytes(n, src) || !body.ReadBytes(n, dst) || !body.ReadU16(sport) ||
      !body.ReadU16(dport)) {
    return Invalid("version 2 addresses");
  }
  auto kind = proto == 2 ? net::SocketAddr::Kind::UDP : net::SocketAddr::Kind::TCP;
  p.header.source = net::IPSocketAddr(kind, src, sport);
  p.header.destination = net::IPSocketAddr(kind, dst, dport);
  return p;
}

}  // namespace

ProxyParse ParseProxyHeader(std::span<const std::uint8_t> buf) {
  if (buf.empty()) return {};
  std::span<const std::uint8_t> v1(reinterpret_cast<const std::uint8_t*>(kV1Prefix.data()),
                                   kV1Prefix.size());
  // The two starts differ in their first byte, so at most one can match. A short buffer that
  // agrees so far gives kNeedMore: "PRO" waits, "GET" is refused at once.
  if (PrefixOf(buf, v1)) return buf.size() < v1.size() ? ProxyParse{} : ParseV1(buf);
  if (PrefixOf(buf, kV2Sig)) return buf.size() < sizeof kV2Sig ? ProxyParse{} : ParseV2(buf);
  return Invalid("no PROXY header");
}

// Sets the earlier of the two deadlines on the inner connection; a default time point means none,
// so it must not win the comparison. With no user deadline the header's applies, and once that is
// cleared the user's comes back.
error ProxyProtocolConn::ApplyReadDeadlineLocked() const {
  clock::TimePoint t = st_->user_deadline;
  if (st_->header_deadline != clock::TimePoint{} &&
      (t == clock::TimePoint{} || st_->header_deadline < t)) {
    t = st_->header_deadline;
  }
  return c_->SetReadDeadline(t);
}

error ProxyProtocolConn::ReadHeader() const {
  {
    // dl_mu is held only while the deadline changes, not during the reads, so another thread can
    // call SetReadDeadline while the header is awaited.
    tivane::platform::sync::MutexLock lock(st_->dl_mu);
    st_->header_deadline = clock_.Now() + kProxyHeaderTimeout;
    if (error e = ApplyReadDeadlineLocked()) return e;
  }
  // Room for the largest accepted header, 16 + 4096 = 4112 bytes. The parsers refuse longer ones,
  // so while the answer is kNeedMore there is space left for the next Read.
  std::vector<std::uint8_t> buf(kV2Fixed + kProxyV2MaxPayload);
  std::size_t have = 0;
  ProxyParse p;
  while (p.status == ProxyParse::kNeedMore) {
    io::IOResult r = c_->Read(std::span(buf).subspan(have));
    have += r.n;
    p = ParseProxyHeader(std::span(buf).first(have));
    if (p.status == ProxyParse::kNeedMore && r.err) {
      p.status = ProxyParse::kInvalid;
      p.err = errors::New("failed to read PROXY header")->Base(r.err);
    }
  }
  {
    tivane::platform::sync::MutexLock lock(st_->dl_mu);
    st_->header_deadline = {};
    (void)ApplyReadDeadlineLocked();
  }
  if (p.status == ProxyParse::kInvalid) return p.err;
  st_->header = p.header;
  st_->rest.assign(buf.begin() + static_cast<std::ptrdiff_t>(p.header.length),
                   buf.begin() + static_cast<std::ptrdiff_t>(have));
  return nullptr;
}

// The release store of done publishes err, header and rest, so later callers read them without the
// lock. Concurrent first callers wait on mu and check done again, which keeps the header from
// being read twice. A failure sets done too and is never retried.
error ProxyProtocolConn::EnsureHeader() const {
  if (st_->done.load(std::memory_order_acquire)) return st_->err;
  std::lock_guard lock(st_->mu);
  if (!st_->done.load(std::memory_order_relaxed)) {
    st_->err = ReadHeader();
    if (st_->err) c_->Close();  // a connection without its header is refused
    st_->done.store(true, std::memory_order_release);
  }
  return st_->err;
}

io::IOResult ProxyProtocolConn::Read(std::span<std::uint8_t> p) {
  if (error e = EnsureHeader()) return {0, e};
  // Leftover bytes go out alone, without topping up p from the connection, which could block while
  // data is already at hand.
  if (st_->rest_off < st_->rest.size()) {
    std::size_t n = std::min(p.size(), st_->rest.size() - st_->rest_off);
    std::memcpy(p.data(), st_->rest.data() + st_->rest_off, n);
    st_->rest_off += n;
    return {n, nullptr};
  }
  return c_->Read(p);
}

net::SocketAddr ProxyProtocolConn::RemoteAddr() const {
  if (!EnsureHeader() && st_->header.source) return st_->header.source;
  return c_->RemoteAddr();
}

net::SocketAddr ProxyProtocolConn::LocalAddr() const {
  if (!EnsureHeader() && st_->header.destination) return st_->header.destination;
  return c_->LocalAddr();
}

error ProxyProtocolConn::SetReadDeadline(clock::TimePoint t) {
  tivane::platform::sync::MutexLock lock(st_->dl_mu);
  // Kept even while the header is due: a 30-second deadline set then leaves the sooner header
  // limit in force and takes effect once the header is read.
  st_->user_deadline = t;
  return ApplyReadDeadlineLocked();
}

error ProxyProtocolConn::SetDeadline(clock::TimePoint t) {
  // The read half goes through SetReadDeadline, since setting both on c_ would override the header
  // limit.
  if (error e = SetReadDeadline(t)) return e;
  return c_->SetWriteDeadline(t);
}

Result<std::shared_ptr<net::Conn>> ProxyProtocolListener::Accept() {
  auto c = l_->Accept();
  if (!c.ok()) return c.err();
  // No header is read here, so a client slow to send one does not hold up the next Accept.
  return std::shared_ptr<net::Conn>(std::make_shared<ProxyProtocolConn>(std::move(c).value()));
}

}  // namespace korrin::transport::internet

namespace korrin::transport::internet {

namespace {

std::vector<std::uint8_t> As16(std::span<const std::uint8_t> ip) {
  if (ip.size() == 16) return {ip.begin(), ip.end()};
  std::vector<std::uint8_t> v(16, 0);
  v[10] = v[11] = 0xff;
  std::copy(ip.begin(), ip.end(), v.begin() + 12);
  return v;
}

std::string IPText(std::span<const std::uint8_t> ip) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), text, sizeof text);
  return text;
}

}  // namespace

Result<std::vector<std::uint8_t>> EncodeProxyHeader(int version, const net::SocketAddr& source,
                                                    const net::SocketAddr& destination) {
  using Kind = net::SocketAddr::Kind;
  auto ip_kind = [](const net::SocketAddr& a) { return a.kind() == Kind::TCP || a.kind() == Kind::UDP; };
  if (version != 1 && version != 2) {
    return error(errors::New("unsupported PROXY protocol version ", version));
  }
  if (!ip_kind(source) || !ip_kind(destination)) {
    return error(errors::New("PROXY protocol needs TCP or UDP addresses"));
  }
  std::vector<std::uint8_t> src(source.IP().begin(), source.IP().end());
  std::vector<std::uint8_t> dst(destination.IP().begin(), destination.IP().end());
  if (src.size() != dst.size()) {
    src = As16(src);
    dst = As16(dst);
  }
  const bool v6 = src.size() == 16;
  const bool udp = destination.kind() == Kind::UDP;
  std::vector<std::uint8_t> out;
  if (version == 1) {
    std::string line;
    if (udp) {
      line = "PROXY UNKNOWN\r\n";
    } else {
      line = std::string("PROXY ") + (v6 ? "TCP6 " : "TCP4 ") + IPText(src) + " " + IPText(dst) +
             " " + std::to_string(source.Port()) + " " + std::to_string(destination.Port()) + "\r\n";
    }
    out.assign(line.begin(), line.end());
    return out;
  }
  static constexpr std::uint8_t kSig[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                            0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  out.assign(std::begin(kSig), std::end(kSig));
  out.push_back(0x21);  // version 2, PROXY
  // The high half is the family, the low half the protocol: 0x11 is TCP over IPv4, 0x22 UDP over
  // IPv6.
  out.push_back(static_cast<std::uint8_t>((v6 ? 0x20 : 0x10) | (udp ? 0x02 : 0x01)));
  const std::uint16_t len = v6 ? 36 : 12;
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), src.begin(), src.end());
  out.insert(out.end(), dst.begin(), dst.end());
  for (std::uint16_t p : {source.Port(), destination.Port()}) {
    out.push_back(static_cast<std::uint8_t>(p >> 8));
    out.push_back(static_cast<std::uint8_t>(p));
  }
  return out;
}

}  // namespace korrin::transport::internet
