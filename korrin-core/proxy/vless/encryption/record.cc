/*
 * Turns plaintext into sealed records and back, masks record headers, and parses and draws
 * padding. CommonConn::Write cuts its input into records, seals each under the running counter of
 * Aead and hands it to Conn; if that is an XorConn, only the five header bytes are then encrypted
 * and the sealed body passes as it is. Read goes the other way, one record at a time. No record
 * number travels with a record, so both ends must seal and open in the same order with none left
 * out, and both change keys at the same record.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/crypto/crypto.h"
#include "common/common.h"
#include "common/errors/errors.h"
#include "platform/crypto/blake3.h"
#include "proxy/vless/encryption/encryption.h"

namespace korrin::proxy::vless::encryption {

namespace errors = common::errors;

namespace pc = tivane::platform::crypto;

// GCM needs both: AES instructions for the cipher and carry-less multiplication for its tag, so
// one without the other counts as no hardware.
bool HasAESGCMHardware() { return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul"); }

namespace {

std::array<std::uint8_t, 32> Derive(std::span<const std::uint8_t> context, std::span<const std::uint8_t> material) {
  std::array<std::uint8_t, 32> k{};
  pc::Blake3DeriveKey(std::string_view(reinterpret_cast<const char*>(context.data()), context.size()), material,
                      k);
  return k;
}

EVP_CIPHER_CTX* Ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

}  // namespace

AEAD::~AEAD() {
  EVP_CIPHER_CTX_free(Ctx(seal_));
  EVP_CIPHER_CTX_free(Ctx(open_));
}

std::unique_ptr<AEAD> NewAEAD(std::span<const std::uint8_t> context, std::span<const std::uint8_t> keyMaterial,
                              bool useAES) {
  std::unique_ptr<AEAD> a(new AEAD());
  a->key_ = Derive(context, keyMaterial);
  a->aes_ = useAES;
  return a;
}

namespace {

// The context of one way, keyed on first use.
EVP_CIPHER_CTX* Keyed(void*& slot, bool aes, const std::array<std::uint8_t, 32>& key, bool seal) {
  // The slot is filled only once cipher and key are set, so later records skip the key setup. The
  // nonce stays null here because each record brings its own.
  if (!slot) {
    auto* c = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = aes ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
    const int ok = seal ? EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), nullptr)
                        : EVP_DecryptInit_ex(c, cipher, nullptr, key.data(), nullptr);
    if (!c || ok != 1) common::Must(errors::New("AEAD init failed"));
    slot = c;
  }
  return Ctx(slot);
}

}  // namespace

void AEAD::Seal(std::uint8_t* out, std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad,
                const std::uint8_t* nonce) {
  if (!nonce) {
    IncreaseNonce(Nonce);
    nonce = Nonce.data();
  }
  auto* c = Keyed(seal_, aes_, key_, true);
  int n = 0;
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1;
  ok = ok && (ad.empty() || EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1);
  ok = ok && (plain.empty() || EVP_EncryptUpdate(c, out, &n, plain.data(), static_cast<int>(plain.size())) == 1);
  // The tag exists only after the final step, so this call and the next cannot change places. The
  // final step adds no ciphertext, and the tag goes right behind the sealed bytes.
  ok = ok && EVP_EncryptFinal_ex(c, out + plain.size(), &n) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + plain.size()) == 1;
  // Sealing with a valid key cannot fail; a broken libcrypto must not send plaintext.
  if (!ok) common::Must(errors::New("AEAD seal failed"));
}

bool AEAD::Open(std::uint8_t* out, std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad,
                const std::uint8_t* nonce) {
  if (sealed.size() < kTagLen) return false;
  if (!nonce) {
    IncreaseNonce(Nonce);
    nonce = Nonce.data();
  }
  auto* c = Keyed(open_, aes_, key_, false);
  const std::size_t len = sealed.size() - kTagLen;
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, sealed.data() + len, kTagLen);
  int n = 0;
  bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1;
  ok = ok && (ad.empty() || EVP_DecryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1);
  // Plaintext lands in out before the final step checks the tag, so on false the caller must
  // discard what out holds.
  ok = ok && (len == 0 || EVP_DecryptUpdate(c, out, &n, sealed.data(), static_cast<int>(len)) == 1);
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) == 1;
  ok = ok && EVP_DecryptFinal_ex(c, out + len, &n) == 1;
  return ok;
}

bool AEAD::NonceAllOnes() const {
  return std::all_of(Nonce.begin(), Nonce.end(), [](std::uint8_t b) { return b == 0xFF; });
}

CTR::~CTR() { EVP_CIPHER_CTX_free(Ctx(ctx_)); }

std::unique_ptr<CTR> NewCTR(std::span<const std::uint8_t> keyMaterial, std::span<const std::uint8_t, 16> iv) {
  static constexpr std::uint8_t kContext[] = {'V', 'L', 'E', 'S', 'S'};
  auto key = Derive(kContext, keyMaterial);
  std::unique_ptr<CTR> c(new CTR());
  c->ctx_ = EVP_CIPHER_CTX_new();
  // Counter mode is its own inverse, so this one encrypting context serves for masking and for
  // unmasking alike.
  if (EVP_EncryptInit_ex(Ctx(c->ctx_), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1) {
    common::Must(errors::New("AES-CTR init failed"));
  }
  return c;
}

void CTR::XORKeyStream(std::span<std::uint8_t> b) {
  int n = 0;
  if (!b.empty() && EVP_EncryptUpdate(Ctx(ctx_), b.data(), &n, b.data(), static_cast<int>(b.size())) != 1) {
    common::Must(errors::New("AES-CTR failed"));
  }
}

void IncreaseNonce(std::span<std::uint8_t, kNonceLen> nonce) {
  // Big-endian: the carry runs from the last byte towards the first, so 00 FF at the end becomes
  // 01 00. Twelve FF bytes wrap to zero without notice, hence the NonceAllOnes checks in the
  // record layer.
  for (std::size_t i = kNonceLen; i-- > 0;) {
    if (++nonce[i] != 0) return;
  }
}

void EncodeLength(std::uint16_t l, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(l >> 8);
  out[1] = static_cast<std::uint8_t>(l);
}

std::uint16_t DecodeLength(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[0] << 8 | b[1]); }

void EncodeHeader(std::uint8_t* h, std::size_t l) {
  h[0] = 23;
  h[1] = 3;
  h[2] = 3;
  EncodeLength(static_cast<std::uint16_t>(l), h + 3);
}

HeaderLength DecodeHeader(std::span<const std::uint8_t, kHeaderLen> h) {
  HeaderLength r;
  // Other leading bytes leave the length at 0, which the range check turns down, so both kinds of
  // bad header share one error. A length out of range stays in the result beside the error.
  if (h[0] == 23 && h[1] == 3 && h[2] == 3) r.length = DecodeLength(h.data() + 3);
  if (r.length < kMinRecordLen || r.length > kMaxRecordLen) {
    std::string text = "[";
    for (std::size_t i = 0; i < kHeaderLen; ++i) {
      if (i) text += ' ';
      text += std::to_string(h[i]);
    }
    r.err = errors::New("invalid header: ", text, "]");
  }
  return r;
}

// Dots separate entries and dashes their numbers: 100-111-1111.75-0-111.50-0-3333 gives the
// lengths (100, 111, 1111) and (50, 0, 3333) and the gap (75, 0, 111). Empty text gives empty
// lists, for which CreatPadding uses its defaults.
Result<PaddingSettings> ParsePadding(std::string_view text) {
  PaddingSettings out;
  if (text.empty()) return out;
  std::int64_t total = 0;
  std::size_t index = 0;
  for (std::size_t start = 0; start <= text.size(); ++index) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    const std::string_view entry = text.substr(start, dot - start);
    start = dot + 1;
    std::vector<std::string_view> parts;
    for (std::size_t p = 0; p <= entry.size();) {
      std::size_t dash = entry.find('-', p);
      if (dash == std::string_view::npos) dash = entry.size();
      parts.push_back(entry.substr(p, dash - p));
      p = dash + 1;
    }
    // A dash is never a sign here: in 100--5-9 the second part is empty and the entry fails. So
    // does the empty entry after a trailing dot. Parts after the third are ignored.
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
      return errors::New("invalid padding lenth/gap parameter: ", std::string(entry));
    }
    std::int64_t v[3];
    for (int i = 0; i < 3; ++i) {
      auto [end, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v[i]);
      if (ec != std::errc() || end != parts[i].data() + parts[i].size()) {
        return errors::New("strconv.ParseInt: parsing \"", std::string(parts[i]), "\": invalid syntax");
      }
    }
    PaddingEntry e{v[0], v[1], v[2]};
    // The bounds may come in either order, so both are held to the minimum. A probability under
    // 100 is refused because the draw could then turn the first length into 0.
    if (index == 0 && (e.probability < 100 || e.from < 35 || e.to < 35)) {
      return errors::New("first padding length must not be smaller than 35");
    }
    if (index % 2 == 0) {
      total += std::max(e.from, e.to);
      if (total > kMaxPaddingTotal) return errors::New("total padding length must not be larger than 65553");
      out.lens.push_back(e);
    } else {
      out.gaps.push_back(e);
    }
    if (dot == text.size()) break;
  }
  return out;
}

Padding CreatPadding(const std::vector<PaddingEntry>& lensIn, const std::vector<PaddingEntry>& gapsIn) {
  static const std::vector<PaddingEntry> kLens = {{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<PaddingEntry> kGaps = {{75, 0, 111}};
  // The lengths alone decide: with none given, any gaps passed in give way to the defaults too;
  // with lengths but no gaps, the result has no gaps.
  const bool defaults = lensIn.empty();
  const auto& lens = defaults ? kLens : lensIn;
  const auto& gaps = defaults ? kGaps : gapsIn;
  auto draw = [](const PaddingEntry& e) -> std::int64_t {
    if (common::crypto::RandBetween(0, 100) > e.probability) return 0;
    return common::crypto::RandBetween(e.from, e.to);
  };
  Padding p;
  for (const auto& e : lens) {
    p.lens.push_back(draw(e));
    p.total += p.lens.back();
  }
  for (const auto& e : gaps) p.gaps.emplace_back(draw(e));
  return p;
}

io::IOResult XorConn::Read(std::span<std::uint8_t> p) {
  auto r = Conn->Read(p);
  std::size_t i = 0;
  while (i < r.n) {
    if (InSkip > 0) {
      const std::size_t n = std::min(InSkip, r.n - i);
      InSkip -= n;
      i += n;
      continue;
    }
    const std::size_t n = std::min(kHeaderLen - inHeader_.size(), r.n - i);
    // A header may be split between reads: if one ends after 3 of its bytes, inHeader_ keeps them
    // and the next read supplies the other 2. Bytes are unmasked before they are collected, as the
    // length must be read in the clear; Write collects first and masks after.
    if (PeerCTR) PeerCTR->XORKeyStream(p.subspan(i, n));
    inHeader_.insert(inHeader_.end(), p.begin() + static_cast<std::ptrdiff_t>(i),
                     p.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
    if (inHeader_.size() == kHeaderLen) {
      InSkip = DecodeHeader(std::span<const std::uint8_t, kHeaderLen>(inHeader_.data(), kHeaderLen)).length;
      inHeader_.clear();
    }
  }
  return r;
}

io::IOResult XorConn::Write(std::span<const std::uint8_t> p) {
  std::vector<std::uint8_t> b(p.begin(), p.end());
  std::size_t i = 0;
  while (i < b.size()) {
    if (OutSkip > 0) {
      const std::size_t n = std::min(OutSkip, b.size() - i);
      OutSkip -= n;
      i += n;
      continue;
    }
    const std::size_t n = std::min(kHeaderLen - outHeader_.size(), b.size() - i);
    outHeader_.insert(outHeader_.end(), b.begin() + static_cast<std::ptrdiff_t>(i),
                      b.begin() + static_cast<std::ptrdiff_t>(i + n));
    CTR_->XORKeyStream(std::span(b).subspan(i, n));
    i += n;
    if (outHeader_.size() == kHeaderLen) {
      OutSkip = DecodeHeader(std::span<const std::uint8_t, kHeaderLen>(outHeader_.data(), kHeaderLen)).length;
      outHeader_.clear();
    }
  }
  // Skip counts and keystream have already moved past these bytes, so after a failed write they
  // cannot be sent again here.
  auto r = Conn->Write(b);
  if (r.err) return {0, r.err};
  return {p.size(), nullptr};
}

io::IOResult CommonConn::Write(std::span<const std::uint8_t> p) {
  if (p.empty()) return {};
  // The connection's own: a write may suspend, and another connection's write
  // run on the same thread meanwhile.
  std::vector<std::uint8_t>& record = writeRecord_;
  for (std::size_t at = 0; at < p.size();) {
    // For example, 20000 bytes become records of 8192, 8192 and 3616 plain bytes, with 8208, 8208
    // and 3632 in their headers.
    const std::size_t n = std::min(kMaxRecordPlain, p.size() - at);
    const std::size_t pre = PreWrite.size();
    record.resize(pre + kHeaderLen + n + kTagLen);
    std::copy(PreWrite.begin(), PreWrite.end(), record.begin());
    std::uint8_t* h = record.data() + pre;
    EncodeHeader(h, n + kTagLen);
    // Asked before sealing, since Seal moves the counter. From all ones it wraps to 0, the one
    // nonce this key has not used yet. That record is the key's last, and its header and sealed
    // bytes become the context of the next key.
    const bool renew = Aead->NonceAllOnes();
    Aead->Seal(h + kHeaderLen, p.subspan(at, n), std::span<const std::uint8_t>(h, kHeaderLen));
    if (renew) Aead = NewAEAD(std::span<const std::uint8_t>(h, kHeaderLen + n + kTagLen), UnitedKey, UseAES);
    PreWrite.clear();
    auto r = Conn->Write(record);
    if (r.err) return {0, r.err};
    at += n;
  }
  return {p.size(), nullptr};
}

std::vector<std::uint8_t> CommonConn::TakePendingPlaintext() {
  // inputAt_ can stand past the end, because a failed record empties input_ without moving it; the
  // min keeps the range valid.
  std::vector<std::uint8_t> out(input_.begin() + static_cast<std::ptrdiff_t>(std::min(inputAt_, input_.size())),
                                input_.end());
  input_.clear();
  inputAt_ = 0;
  return out;
}

io::IOResult CommonConn::Read(std::span<std::uint8_t> p) {
  if (p.empty()) return {};
  // The peer's first 16 bytes serve twice: as the context of the key for its records and as the
  // initial counter block of its header mask. The mask can therefore be installed only after they
  // are read, and must be in place before the next header.
  if (!PeerAead) {
    std::array<std::uint8_t, 16> first{};
    auto r = io::ReadFull(*Conn, first);
    if (r.err) return {0, r.err};
    PeerAead = NewAEAD(first, UnitedKey, UseAES);
    if (auto* x = dynamic_cast<XorConn*>(Conn.get())) x->PeerCTR = NewCTR(UnitedKey, first);
  }
  if (PeerPadding > 0) {
    std::vector<std::uint8_t> pad(PeerPadding);
    auto r = io::ReadFull(*Conn, pad);
    if (r.err) return {0, r.err};
    // Opened in place and without additional data. It uses up one nonce, so it has to come before
    // the first record.
    if (!PeerAead->Open(pad.data(), pad, {})) return {0, errors::New("message authentication failed")};
    PeerPadding = 0;
  }
  if (inputAt_ < input_.size()) {
    const std::size_t n = std::min(p.size(), input_.size() - inputAt_);
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(inputAt_), n, p.begin());
    inputAt_ += n;
    return {n, nullptr};
  }
  std::array<std::uint8_t, kHeaderLen> h{};
  auto hr = io::ReadFull(*Conn, h);
  if (hr.err) return {0, hr.err};
  auto len = DecodeHeader(h);
  if (len.err) {
    if (Client) {
      tivane::platform::sync::WriterLock lock(Client->RWLock);
      // Expires the instance's key only if this connection was built on it; a different key stored
      // by another handshake in the meantime keeps its lifetime.
      if (UnitedKey.size() >= Client->PfsKey.size() && !Client->PfsKey.empty() &&
          std::equal(Client->PfsKey.begin(), Client->PfsKey.end(), UnitedKey.begin())) {
        Client->Expire = Client->Now();
      }
      return {0, errors::New("new handshake needed")};
    }
    return {0, len.err};
  }
  Client = nullptr;
  rawInput_.resize(std::max(rawInput_.size(), len.length));
  auto sealed = std::span<std::uint8_t>(rawInput_.data(), len.length);
  auto br = io::ReadFull(*Conn, sealed);
  if (br.err) return {0, br.err};
  const std::size_t plain = len.length - kTagLen;
  // A record that fits is opened straight into the caller's buffer; a larger one goes to input_
  // and is handed out over several calls. The 17-byte minimum leaves at least one plain byte, so a
  // successful read of a record is never empty.
  const bool direct = p.size() >= plain;
  std::uint8_t* out;
  if (direct) {
    out = p.data();
  } else {
    input_.resize(plain);
    inputAt_ = 0;
    out = input_.data();
  }
  std::unique_ptr<AEAD> next;
  // Mirrors the writer: the key's last record is the context of the next key, and the swap waits
  // until that record has been opened under the old one.
  if (PeerAead->NonceAllOnes()) {
    std::vector<std::uint8_t> whole(h.begin(), h.end());
    whole.insert(whole.end(), sealed.begin(), sealed.end());
    next = NewAEAD(whole, UnitedKey, UseAES);
  }
  const bool ok = PeerAead->Open(out, sealed, h);
  if (next) PeerAead = std::move(next);
  if (!ok) {
    input_.clear();
    return {0, errors::New("message authentication failed")};
  }
  if (direct) return {plain, nullptr};
  std::copy_n(input_.begin(), p.size(), p.begin());
  inputAt_ = p.size();
  return {p.size(), nullptr};
}

}  // namespace korrin::proxy::vless::encryption
