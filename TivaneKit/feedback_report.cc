/*
 * Cleans and limits the texts of a feedback record, writes and reads the record, and builds the
 * WhatsApp link for support. Texts are decoded to code points, filtered and trimmed in that form,
 * and encoded back to UTF-8, while lengths are counted in UTF-16 units. The constructor puts the
 * app version, system and location through detail but stores the message as given, so cleaning it
 * with normalisedMessage is up to the caller. encode and decode use the same field names and must
 * change together.
 */
#include "TivaneKit/feedback_report.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace tivane::kit {

namespace {

// Tab and line feed count as controls too, so a caller that wants to keep them must test for them
// first.
bool isControl(UChar32 c) { return c < 0x20 || c == 0x7f; }

// White space and line ends, as the platform's trimming set has them.
bool isSpaceOrNewline(UChar32 c) {
  return u_isUWhiteSpace(c) || (c >= 0x09 && c <= 0x0d) || c == 0x85;
}

// Malformed UTF-8 becomes U+FFFD instead of ending the loop, as U8_NEXT moves i forward on bad
// input too.
std::u32string scalars(std::string_view text) {
  std::u32string out;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? 0xfffd : static_cast<char32_t>(c));
  }
  return out;
}

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    uint8_t buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), err);
    if (!err) out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  }
  return out;
}

std::u32string trimmed(const std::u32string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpaceOrNewline(static_cast<UChar32>(s[b]))) ++b;
  while (e > b && isSpaceOrNewline(static_cast<UChar32>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

size_t FeedbackReport::utf16Length(std::string_view text) {
  size_t n = 0;
  // A code point above U+FFFF takes a surrogate pair, so a letter and one such emoji count as 3.
  for (char32_t c : scalars(text)) n += c > 0xffff ? 2 : 1;
  return n;
}

std::string FeedbackReport::normalisedMessage(std::string_view text) {
  std::u32string in = scalars(text), out;
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c == U'\r') {
      // Skips the line feed of a CR LF pair, so that one line end does not become two.
      if (i + 1 < in.size() && in[i + 1] == U'\n') ++i;
      c = U'\n';
    }
    if (c != U'\n' && c != U'\t' && isControl(static_cast<UChar32>(c))) continue;
    out.push_back(c);
  }
  // Trimming comes last because dropping a control character can bring white space to the edge.
  return utf8(trimmed(out));
}

// Measures the cleaned text, so a message of spaces has length 0 and can be sent just with a
// report.
bool FeedbackReport::canSend(std::string_view text, bool withReport) {
  size_t n = utf16Length(normalisedMessage(text));
  return n <= kMaximumLength && (withReport || n >= 1);
}

std::string FeedbackReport::limited(std::string_view text, size_t limit) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (static_cast<size_t>(u.length()) <= limit) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  int32_t keep = 0;
  if (U_SUCCESS(status)) {
    it->setText(u);
    // Walks the character boundaries and keeps the last one within the limit. With limit 3, two
    // letters and an emoji of two units have boundaries 1, 2 and 4, so the two letters stay. A
    // first character longer than the limit, or a failure to create the iterator, gives an empty
    // string.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
      if (static_cast<size_t>(end) > limit) break;
      keep = end;
    }
  }
  std::string out;
  u.tempSubString(0, keep).toUTF8String(out);
  return out;
}

// Trims, then drops control characters, inner tabs and line ends included, and cuts to length.
// Missing or blank text gives none.
std::optional<std::string> FeedbackReport::detail(const std::optional<std::string>& text,
                                                  size_t length) {
  if (!text) return std::nullopt;
  std::u32string t = trimmed(scalars(*text));
  if (t.empty()) return std::nullopt;
  std::u32string kept;
  for (char32_t c : t) {
    if (!isControl(static_cast<UChar32>(c))) kept.push_back(c);
  }
  return limited(utf8(kept), length);
}

std::string FeedbackReport::systemText(const OSVersion& v, std::string_view architecture) {
  return "macOS " + SupportReport::systemVersion(v) + " \xc2\xb7 " + std::string(architecture);
}

std::string FeedbackReport::connectionState(Phase phase, bool isError) {
  switch (phase) {
    case Phase::connected:
      return "connected";
    case Phase::disconnecting:
      return "disconnecting";
    case Phase::connecting:
      return "connecting";
    case Phase::disconnected:
      break;
  }
  // isError matters in the disconnected phase alone; the other phases return above.
  return isError ? "error" : "disconnected";
}

FeedbackReport::FeedbackReport(std::string m, std::string p, const std::optional<std::string>& appV,
                               const std::optional<std::string>& sys,
                               const std::optional<std::string>& lang,
                               std::optional<std::string> conn,
                               const std::optional<std::string>& loc, std::optional<bool> smart,
                               std::optional<bool> ads, std::optional<SupportReport> r)
    : message(std::move(m)),
      platform(std::move(p)),
      appVersion(detail(appV, 40)),
      system(detail(sys, 120)),
      language(lang && !lang->empty() ? lang : std::nullopt),
      connection(std::move(conn)),
      location(detail(loc, 80)),
      smartRoute(smart),
      blockAds(ads),
      report(std::move(r)) {}

void FeedbackReport::encode(ObjectWriter& out) const {
  out.put("message", message);
  out.put("platform", platform);
  out.put("appVersion", appVersion);
  out.put("system", system);
  out.put("language", language);
  out.put("connection", connection);
  out.put("location", location);
  out.put("smartRoute", smartRoute);
  out.put("blockAds", blockAds);
  out.put("report", report);
}

// Fills the fields directly, so the constructor's trimming and limits are not applied to what is
// read. message and platform are required; the other fields may be missing.
FeedbackReport FeedbackReport::decode(const ObjectReader& in) {
  FeedbackReport r;
  r.message = in.required<std::string>("message");
  r.platform = in.required<std::string>("platform");
  r.appVersion = in.optional<std::string>("appVersion");
  r.system = in.optional<std::string>("system");
  r.language = in.optional<std::string>("language");
  r.connection = in.optional<std::string>("connection");
  r.location = in.optional<std::string>("location");
  r.smartRoute = in.optional<bool>("smartRoute");
  r.blockAds = in.optional<bool>("blockAds");
  r.report = in.optional<SupportReport>("report");
  return r;
}

std::string Contact::whatsappURL(std::string_view email, bool trial) {
  std::string text = trial ? "Halo, saya ingin memilih paket Tivane VPN."
                           : "Halo, saya ingin mengubah paket Tivane VPN saya.";
  if (!email.empty()) text += " Email akun: " + std::string(email);
  // Everything but the unreserved characters is escaped, "+" and "&" included,
  // so that an address cannot end or bend the query.
  static const char* kHex = "0123456789ABCDEF";
  std::string q;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      q.push_back(static_cast<char>(c));
    } else {
      // Works byte by byte on the UTF-8 text: "@" is 0x40 and gives "%40". The unsigned char keeps
      // c >> 4 within 0 to 15 for bytes from 0x80 up.
      q += '%';
      q += kHex[c >> 4];
      q += kHex[c & 15];
    }
  }
  return std::string(Contact::kWhatsappBase) + "?text=" + q;
}

}  // namespace tivane::kit
