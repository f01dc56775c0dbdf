/*
 * Turns byte rates into localized text and keeps the recent ones for a chart. rate() picks the
 * unit and lets ICU write the number; line() and spoken() build their texts on it. SpeedHistory
 * holds a bounded queue, which points() scales afresh on each call, so its points are never
 * stored.
 */
#include "TivaneUI/model/speed.h"

#include <algorithm>
#include <memory>

#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include "TivaneKit/l10n.h"

namespace tivane::ui {
namespace {

std::string fixed(double v, int digits, const std::string& locale) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> f(
      icu::NumberFormat::createInstance(icu::Locale(locale.c_str()), st));
  // Without an ICU formatter the number is cut to its integer part: 1.5 becomes "1".
  if (U_FAILURE(st) || !f) return std::to_string(static_cast<int64_t>(v));
  f->setGroupingUsed(false);
  f->setMinimumFractionDigits(digits);
  f->setMaximumFractionDigits(digits);
  // A half goes to the even digit: 1250 bytes are 1.25 KB and show as 1.2.
  f->setRoundingMode(icu::NumberFormat::kRoundHalfEven);
  icu::UnicodeString out;
  f->format(v, out);
  std::string s;
  out.toUTF8String(s);
  return s;
}

}  // namespace

std::string Speed::rate(int64_t bps, const std::string& locale) {
  if (bps < 0) bps = 0;
  const double v = static_cast<double>(bps);
  // The unit is chosen before rounding, so 999999 is still written in KB/s.
  if (v >= 1e9) return fixed(v / 1e9, 2, locale) + " GB/s";
  if (v >= 1e6) return fixed(v / 1e6, 1, locale) + " MB/s";
  if (v >= 1000) return fixed(v / 1000, 1, locale) + " KB/s";
  return fixed(v, 0, locale) + " B/s";
}

std::string Speed::line(int64_t down, int64_t up, const std::string& locale) {
  return "\u2193 " + rate(down, locale) + " \u00b7 \u2191 " + rate(up, locale);
}

std::string Speed::spoken(int64_t down, int64_t up, std::optional<std::string> language) {
  const std::string lang = language.value_or(kit::L10n::language());
  const std::string locale = kit::L10n::localeFor(lang);
  return kit::formatTemplate(kit::L10n::tr("Download speed %@, upload speed %@", lang),
                             {rate(down, locale), rate(up, locale)});
}

void SpeedHistory::append(Speed::Rate r) {
  rates_.push_back(r);
  while (rates_.size() > kMaxRates) rates_.pop_front();
}

std::optional<Speed::Rate> SpeedHistory::latest() const {
  if (rates_.empty()) return std::nullopt;
  return rates_.back();
}

std::vector<SpeedHistory::Point> SpeedHistory::points() const {
  std::vector<Point> out;
  if (rates_.empty()) return out;
  // One scale serves both directions, so their heights can be compared. Its floor of 50000 keeps a
  // quiet line low: a peak of 5000 draws at 0.1 instead of full height.
  double scale = kMinimumScale;
  for (const auto& r : rates_)
    scale = std::max({scale, static_cast<double>(r.down), static_cast<double>(r.up)});
  auto norm = [scale](int64_t v) {
    return std::clamp(static_cast<double>(std::max<int64_t>(v, 0)) / scale, 0.0, 1.0);
  };
  // A single sample becomes a flat line from x 0 to 1. This case also keeps the divisor n below
  // from being zero.
  if (rates_.size() == 1) {
    const auto& r = rates_.front();
    return {{0, norm(r.down), norm(r.up)}, {1, norm(r.down), norm(r.up)}};
  }
  const double n = static_cast<double>(rates_.size() - 1);
  for (size_t i = 0; i < rates_.size(); ++i)
    out.push_back({static_cast<double>(i) / n, norm(rates_[i].down), norm(rates_[i].up)});
  return out;
}

}  // namespace tivane::ui
