/*
 * Builds and reads D-Bus messages in their little-endian wire form. On the way out header() writes
 * the fixed part and the fields with a body length of zero, the caller appends the body, and
 * finish() fills in the length. On the way in frameLength() tells from the first 16 bytes how long
 * a message is, and parse() takes exactly one whole message and walks it with Reader. Both
 * directions count alignment from the first byte of their buffer, so a buffer must begin where its
 * message begins.
 */
#include "platform/power/dbus_message.h"

#include <cstring>

namespace tivane::platform::power {

namespace {

// These are the field codes of the D-Bus wire format, so the numbers must stay as they are.
enum Field : uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8,
  kUnixFds = 9,
};

class Writer {
 public:
  std::vector<uint8_t> out;
  // Pads with zero bytes, as the format demands and Reader::align() checks. At size 13, align(8)
  // adds three and stops at 16.
  void align(size_t n) {
    while (out.size() % n) out.push_back(0);
  }
  void u8(uint8_t v) { out.push_back(v); }
  // The low byte goes first whatever the host's own order, to match the 'l' that header() writes:
  // 1 becomes 1, 0, 0, 0.
  void u32(uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // Overwrites in place, with no padding and no growth, so the four bytes must have been written
  // before.
  void putU32At(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
  // The length leaves out the closing nul. "abc" on an aligned offset takes 4 + 3 + 1 = 8 bytes.
  void string(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  // The length is a single byte here, so unlike string() nothing is aligned.
  void signature(std::string_view s) {
    u8(static_cast<uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  // A field is a code and a variant: the value's one-letter type as a signature, then the value.
  // Whatever is not 'g' is written as a string, which fits 's' and 'o' but no numeric type.
  void field(uint8_t code, char type, std::string_view value) {
    align(8);
    u8(code);
    signature(std::string_view(&type, 1));
    if (type == 'g') {
      signature(value);
    } else {
      string(value);
    }
  }
};

// The fixed header and the field array; the body is appended by the caller.
Writer header(DBusMessage::Type type, uint32_t serial,
              const std::vector<std::pair<uint8_t, std::pair<char, std::string>>>& fields) {
  Writer w;
  // Byte 0 is the byte order, 1 the type, 2 the flags and 3 the protocol version. The body length
  // then stands at 4, the serial at 8 and the field array length at 12, the offsets that finish(),
  // frameLength() and parse() use.
  w.u8('l');
  w.u8(static_cast<uint8_t>(type));
  w.u8(0);
  w.u8(1);
  w.u32(0);  // body length, set once the body is written
  w.u32(serial);
  w.u32(0);  // field array length
  const size_t start = w.out.size();
  for (const auto& [code, value] : fields) w.field(code, value.first, value.second);
  // Measured before the padding, which the array length does not include. With 61 bytes of fields,
  // offset 12 holds 61, and align(8) then moves the end from 77 to 80.
  w.putU32At(12, static_cast<uint32_t>(w.out.size() - start));
  w.align(8);
  return w;
}

// bodyStart must be the size right after header() returned, so that the padding before the body is
// not counted in its length.
std::vector<uint8_t> finish(Writer w, size_t bodyStart) {
  w.putU32At(4, static_cast<uint32_t>(w.out.size() - bodyStart));
  return std::move(w.out);
}

// Reads within [0, size) of one message; alignment counts from its start.
class Reader {
 public:
  Reader(const uint8_t* b, size_t size) : b_(b), size_(size) {}
  size_t at() const { return at_; }
  // Rounds the position up to a multiple of n: from 13 with n = 8, (13 + 7) / 8 * 8 = 16, and
  // bytes 13 to 15 must be zero. A position already aligned stays.
  bool align(size_t n) {
    const size_t to = (at_ + n - 1) / n * n;
    if (to > size_) return false;
    for (; at_ < to; ++at_) {
      if (b_[at_] != 0) return false;  // padding must be zero
    }
    return true;
  }
  bool u8(uint8_t& v) {
    if (at_ >= size_) return false;
    v = b_[at_++];
    return true;
  }
  bool u32(uint32_t& v) {
    if (!align(4) || size_ - at_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<uint32_t>(b_[at_ + static_cast<size_t>(i)]) << (8 * i);
    at_ += 4;
    return true;
  }
  bool u64(uint64_t& v) {
    if (!align(8) || size_ - at_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i)
      v |= static_cast<uint64_t>(b_[at_ + static_cast<size_t>(i)]) << (8 * i);
    at_ += 8;
    return true;
  }
  bool u16(uint16_t& v) {
    if (!align(2) || size_ - at_ < 2) return false;
    v = static_cast<uint16_t>(b_[at_] | (b_[at_ + 1] << 8));
    at_ += 2;
    return true;
  }
  // The nul needs one byte beyond the text, hence <=: with 3 bytes left, a length of 3 fails.
  // Comparing by subtraction keeps a huge length from overflowing a sum.
  bool text(size_t length, std::string& out) {
    // The text, then its terminating nul; no nul inside.
    if (size_ - at_ <= length) return false;
    const char* s = reinterpret_cast<const char*>(b_ + at_);
    if (b_[at_ + length] != 0 || std::memchr(s, 0, length) != nullptr) return false;
    out.assign(s, length);
    at_ += length + 1;
    return true;
  }
  bool string(std::string& out) {
    uint32_t n = 0;
    return u32(n) && text(n, out);
  }
  bool signature(std::string& out) {
    uint8_t n = 0;
    return u8(n) && text(n, out);
  }
  // One value of a basic type.
  bool basic(char type, DBusMessage::Argument& out) {
    switch (type) {
      case 'y': {
        uint8_t v = 0;
        if (!u8(v)) return false;
        out = static_cast<uint64_t>(v);
        return true;
      }
      case 'b': {
        uint32_t v = 0;
        // A boolean takes four bytes on the wire, and only 0 and 1 are valid.
        if (!u32(v) || v > 1) return false;
        out = v == 1;
        return true;
      }
      case 'n':
      case 'q': {
        uint16_t v = 0;
        if (!u16(v)) return false;
        // The cast to int16_t comes before the widening so that the sign survives: 0xffff becomes
        // -1, not 65535.
        out = type == 'n' ? DBusMessage::Argument(static_cast<int64_t>(static_cast<int16_t>(v)))
                          : DBusMessage::Argument(static_cast<uint64_t>(v));
        return true;
      }
      case 'i':
      case 'u': {
        uint32_t v = 0;
        if (!u32(v)) return false;
        out = type == 'i' ? DBusMessage::Argument(static_cast<int64_t>(static_cast<int32_t>(v)))
                          : DBusMessage::Argument(static_cast<uint64_t>(v));
        return true;
      }
      case 'x':
      case 't': {
        uint64_t v = 0;
        if (!u64(v)) return false;
        out =
            type == 'x' ? DBusMessage::Argument(static_cast<int64_t>(v)) : DBusMessage::Argument(v);
        return true;
      }
      case 'h': {
        uint32_t v = 0;
        if (!u32(v)) return false;
        // This is an index into the descriptors sent along with the message, not a descriptor;
        // parse() checks it against the announced count.
        out = DBusMessage::UnixFd{v};
        return true;
      }
      case 's':
      case 'o': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 'g': {
        std::string s;
        if (!signature(s)) return false;
        out = std::move(s);
        return true;
      }
      default:
        return false;
    }
  }

 private:
  const uint8_t* b_;
  size_t size_;
  // Never passes size_, so size_ - at_ in the checks above cannot wrap.
  size_t at_ = 0;
};

uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::vector<uint8_t> DBusMessage::methodCall(uint32_t serial, std::string_view destination,
                                             std::string_view path, std::string_view interface,
                                             std::string_view member,
                                             const std::vector<std::string>& arguments) {
  std::vector<std::pair<uint8_t, std::pair<char, std::string>>> fields = {
      {kPath, {'o', std::string(path)}},
      {kInterface, {'s', std::string(interface)}},
      {kMember, {'s', std::string(member)}},
      {kDestination, {'s', std::string(destination)}},
  };
  // One 's' per argument, so two arguments give "ss". With none, the field is left out and the
  // body is empty.
  if (!arguments.empty()) fields.push_back({kSignature, {'g', std::string(arguments.size(), 's')}});
  Writer w = header(Type::methodCall, serial, fields);
  const size_t body = w.out.size();
  for (const auto& a : arguments) w.string(a);
  return finish(std::move(w), body);
}

std::vector<uint8_t> DBusMessage::signalWithBool(uint32_t serial, std::string_view path,
                                                 std::string_view interface,
                                                 std::string_view member, bool value) {
  Writer w = header(Type::signal, serial,
                    {{kPath, {'o', std::string(path)}},
                     {kInterface, {'s', std::string(interface)}},
                     {kMember, {'s', std::string(member)}},
                     {kSignature, {'g', "b"}}});
  const size_t body = w.out.size();
  // A boolean is a 32-bit value, so the body length becomes 4.
  w.u32(value ? 1 : 0);
  return finish(std::move(w), body);
}

// Gives 0 while fewer than 16 bytes are there, nullopt for a header it does not accept, and
// otherwise the whole length. Fields of 61 bytes and a body of 4 give a head of 80 and a total of
// 84.
std::optional<size_t> DBusMessage::frameLength(const uint8_t* bytes, size_t size) {
  if (size < 16) return size_t{0};
  if (bytes[0] != 'l' || bytes[3] != 1) return std::nullopt;
  // Held in 64 bits so that the sums of two 32-bit lengths cannot wrap before the test against
  // kMaxBytes.
  const uint64_t body = readU32(bytes + 4), fields = readU32(bytes + 12);
  const uint64_t head = (16 + fields + 7) / 8 * 8;
  const uint64_t total = head + body;
  if (total > kMaxBytes) return std::nullopt;
  return static_cast<size_t>(total);
}

std::optional<DBusMessage> DBusMessage::parse(const uint8_t* bytes, size_t size) {
  auto frame = frameLength(bytes, size);
  // A partial message and one with bytes after it are both refused, so the caller has to cut the
  // stream by frameLength() first.
  if (!frame || *frame == 0 || *frame != size) return std::nullopt;
  DBusMessage m;
  const uint8_t type = bytes[1];
  if (type < 1 || type > 4) return std::nullopt;
  m.type = static_cast<Type>(type);
  m.flags = bytes[2];
  const uint32_t bodyLength = readU32(bytes + 4);
  m.serial = readU32(bytes + 8);
  if (m.serial == 0) return std::nullopt;
  const size_t fieldsEnd = 16 + readU32(bytes + 12);
  Reader r(bytes, size);
  uint8_t skip = 0;
  uint32_t skip32 = 0;
  // Moves the reader over the 16 header bytes, which are read directly above. The frame check has
  // made sure they are there.
  for (int i = 0; i < 4; ++i) r.u8(skip);
  r.u32(skip32);
  r.u32(skip32);
  r.u32(skip32);
  while (r.at() < fieldsEnd) {
    uint8_t code = 0;
    std::string sig;
    // The padding comes before a field, not after it. A signature of more than one letter is
    // refused, even for a code that is not known.
    if (!r.align(8) || !r.u8(code) || !r.signature(sig) || sig.size() != 1) return std::nullopt;
    Argument v;
    // A value that runs past the array would take its bytes from the padding or the body.
    if (!r.basic(sig[0], v) || r.at() > fieldsEnd) return std::nullopt;
    auto text = [&](char want, std::string& into) {
      // The type is tested before std::get, which would throw if the value did not hold a string.
      if (sig[0] != want) return false;
      into = std::get<std::string>(v);
      return true;
    };
    bool ok = true;
    switch (code) {
      case kPath:
        ok = text('o', m.path);
        break;
      case kInterface:
        ok = text('s', m.interface);
        break;
      case kMember:
        ok = text('s', m.member);
        break;
      case kErrorName:
        ok = text('s', m.errorName);
        break;
      case kDestination:
        ok = text('s', m.destination);
        break;
      case kSender:
        ok = text('s', m.sender);
        break;
      case kSignature:
        ok = text('g', m.signature);
        break;
      case kReplySerial:
      case kUnixFds:
        // basic() stores a 'u' as uint64_t, so this test must come before the std::get calls; the
        // value still fits 32 bits.
        if (sig[0] != 'u') {
          ok = false;
        } else if (code == kReplySerial) {
          m.replySerial = static_cast<uint32_t>(std::get<uint64_t>(v));
        } else {
          m.unixFds = static_cast<uint32_t>(std::get<uint64_t>(v));
        }
        break;
      default:
        break;  // unknown fields of basic types are skipped
    }
    if (!ok) return std::nullopt;
  }
  // The fields must fill the array exactly. The padding up to the body is then checked too, and
  // the body begins at the reader's new position.
  if (r.at() != fieldsEnd || !r.align(8)) return std::nullopt;
  if (m.unixFds > kMaxUnixFds) return std::nullopt;
  // Each kind carries the fields it must.
  switch (m.type) {
    case Type::methodCall:
      if (m.path.empty() || m.member.empty()) return std::nullopt;
      break;
    case Type::signal:
      if (m.path.empty() || m.member.empty() || m.interface.empty()) return std::nullopt;
      break;
    case Type::error:
      if (m.errorName.empty()) return std::nullopt;
      // An error answers a call just as a return does, so it needs the reply serial as well.
      [[fallthrough]];
    case Type::methodReturn:
      if (!m.replySerial) return std::nullopt;
      break;
  }
  const size_t bodyStart = r.at();
  if (size - bodyStart != bodyLength) return std::nullopt;
  // A letter of the signature stands for one argument, so its length is the number of arguments.
  if (m.signature.size() > kMaxArguments) return std::nullopt;
  for (char c : m.signature) {
    Argument v;
    if (!r.basic(c, v)) return std::nullopt;
    // Indexes count from zero: with two descriptors announced, 0 and 1 are valid and 2 is refused.
    if (auto* fd = std::get_if<UnixFd>(&v); fd && fd->index >= m.unixFds) return std::nullopt;
    m.arguments.push_back(std::move(v));
  }
  // The signature must account for the whole body, so a body without a signature is refused here.
  if (r.at() != size) return std::nullopt;
  return m;
}

}  // namespace tivane::platform::power
