#include "common/geodata/geodat_loader.h"

#include <algorithm>

#include "common/errors/errors.h"
#include "common/geodata/wire.h"
#include "common/platform/filesystem/filesystem.h"

namespace korrin::common::geodata {
namespace {

constexpr std::uint8_t kListEntryTag = 0x0A;  // field 1, length-delimited

// An open asset that is closed on every path.
class OpenFile {
 public:
  static Result<OpenFile> Open(std::string_view file) {
    auto a = platform::filesystem::OpenAsset(file);
    if (!a.ok()) return error(errors::New("failed to open ", file)->Base(a.err()));
    return OpenFile(std::move(a).value());
  }
  OpenFile(OpenFile&&) = default;
  ~OpenFile() {
    if (asset_.stream) asset_.stream->Close();
  }
  io::Reader& Stream() { return *asset_.stream; }
  std::int64_t Size() const { return asset_.size; }

 private:
  explicit OpenFile(platform::filesystem::Asset a) : asset_(std::move(a)) {}
  platform::filesystem::Asset asset_;
};

error AsUnexpected(error e) { return e == io::ErrEOF() ? io::ErrUnexpectedEOF() : e; }

// The size of the field at the start of b when it is length-delimited; 0 when
// its extent cannot be told from its header.
Result<std::uint64_t> BytesFieldSize(std::span<const std::uint8_t> b) {
  tivane::platform::bytes::ByteReader r(b);
  auto tag = ReadUvarint(r);
  if (!tag.ok()) return tag.err();
  if ((*tag & 7) != kWireBytes) return std::uint64_t{0};
  auto len = ReadUvarint(r);
  if (!len.ok()) return len.err();
  return r.offset() + *len;
}

// True when an entry's head is its code field (field 1) holding code.
bool IsEntryOf(std::span<const std::uint8_t> head, std::string_view code) {
  tivane::platform::bytes::ByteReader r(head);
  std::uint8_t tag, len;
  return r.ReadU8(tag) && tag == kListEntryTag && r.ReadU8(len) && len == code.size() &&
         r.Expect(code);
}

// Errors while streaming a list: of reading (the file) or of decoding (the data).
struct StreamError {
  error read;
  error decode;
};

// Feeds the body through d: a window at a time, except for a single field
// longer than the window, which is read whole.
StreamError StreamBody(BufferedReader& r, std::uint64_t remaining, siteDecoder& d) {
  while (remaining > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(r.Window(), remaining));
    auto [peeked, err] = r.Peek(want);
    if (peeked.size() < want) return {AsUnexpected(err), nullptr};
    bool partial = peeked.size() < remaining;
    auto consumed = d.decode(peeked, partial);
    if (!consumed.ok()) return {nullptr, consumed.err()};
    std::uint64_t used = *consumed;
    if (used == 0) {
      auto size = BytesFieldSize(peeked);
      if (!size.ok()) return {nullptr, size.err()};
      // A field whose extent is unknown (a long group) takes the rest of the body.
      std::uint64_t take = *size == 0 ? remaining : *size;
      if (take > remaining) return {nullptr, io::ErrUnexpectedEOF()};
      std::vector<std::uint8_t> whole(static_cast<std::size_t>(take));
      if (error e = r.ReadFull(whole)) return {AsUnexpected(e), nullptr};
      auto n = d.decode(whole, false);
      if (!n.ok()) return {nullptr, n.err()};
      remaining -= take;
      continue;
    }
    if (error e = r.Discard(used)) return {e, nullptr};
    remaining -= used;
  }
  return {};
}

}  // namespace

Result<std::uint64_t> decodeVarint(BufferedReader& r) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    auto c = r.ReadByte();
    if (!c.ok()) return c.err();
    if (i == 9 && *c > 1) return error(errors::New("varint overflow"));
    v |= static_cast<std::uint64_t>(*c & 0x7F) << (7 * i);
    if (*c < 0x80) break;
  }
  return v;
}

Result<std::uint64_t> seek(BufferedReader& r, std::string_view code, std::int64_t size) {
  if (code.empty()) return error(errors::New("empty code"));
  const std::size_t head = code.size() + 2;
  const bool findable = code.size() <= kMaxCodeLength;
  for (;;) {
    auto tag = r.ReadByte();
    if (!tag.ok()) return tag.err();
    // From here on we are inside a record: the end of the file means it was cut short.
    auto length = decodeVarint(r);
    if (!length.ok()) return AsUnexpected(length.err());
    if (*length == 0 || *length > static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0))) {
      return error(errors::New("invalid body length: ", *length));
    }
    auto [peeked, err] = r.Peek(static_cast<std::size_t>(std::min<std::uint64_t>(*length, head)));
    if (err) return AsUnexpected(err);
    if (findable && *tag == kListEntryTag && *length >= head && IsEntryOf(peeked, code)) {
      return *length;
    }
    if (error e = r.Discard(*length)) return e;
  }
}

Result<std::string> find(BufferedReader& r, std::string_view code, bool load, std::int64_t size) {
  auto length = seek(r, code, size);
  if (!length.ok()) return length.err();
  if (!load) return std::string();
  // The length is bounded by the file's size, checked in seek.
  std::string body(static_cast<std::size_t>(*length), '\0');
  std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(body.data()), body.size());
  if (error e = r.ReadFull(out)) return AsUnexpected(e);
  return body;
}

error checkFile(std::string_view file, std::string_view code) {
  auto f = OpenFile::Open(file);
  if (!f.ok()) return f.err();
  BufferedReader r(f->Stream());
  auto found = find(r, code, false, f->Size());
  if (!found.ok())
    return errors::New("failed to check code ", code, " from ", file)->Base(found.err());
  return nullptr;
}

Result<std::string> loadFile(std::string_view file, std::string_view code) {
  auto f = OpenFile::Open(file);
  if (!f.ok()) return f.err();
  BufferedReader r(f->Stream());
  auto body = find(r, code, true, f->Size());
  if (!body.ok())
    return error(errors::New("failed to load code ", code, " from ", file)->Base(body.err()));
  return body;
}

Result<std::vector<CIDR>> loadIP(std::string_view file, std::string_view code) {
  auto body = loadFile(file, code);
  if (!body.ok()) return body.err();
  GeoIP list;
  if (!list.ParseFromString(*body)) {
    return error(errors::New("error unmarshal IP in ", file, ":", code)
                     ->Base(errors::New("malformed GeoIP record")));
  }
  std::vector<CIDR> out;
  out.reserve(static_cast<std::size_t>(list.cidr_size()));
  for (CIDR& c : *list.mutable_cidr()) out.push_back(std::move(c));
  return out;
}

error loadSiteFrom(BufferedReader& r, std::int64_t size, std::string_view file,
                   std::string_view code, std::string_view attrs, const SiteEntryFn& fn) {
  auto length = seek(r, code, size);
  if (!length.ok())
    return errors::New("failed to load code ", code, " from ", file)->Base(length.err());
  siteDecoder d(attrs, fn);
  StreamError e = StreamBody(r, *length, d);
  if (e.read) return errors::New("failed to load code ", code, " from ", file)->Base(e.read);
  if (e.decode) return errors::New("error unmarshal Site in ", file, ":", code)->Base(e.decode);
  return nullptr;
}

error loadSite(std::string_view file, std::string_view code, std::string_view attrs,
               const SiteEntryFn& fn) {
  auto f = OpenFile::Open(file);
  if (!f.ok()) return f.err();
  BufferedReader r(f->Stream());
  return loadSiteFrom(r, f->Size(), file, code, attrs, fn);
}

}  // namespace korrin::common::geodata
