/*
 * Finds the text for a key in the table of the chosen or the system's language and fills in its
 * arguments. The tr() forms go through lookup(), which reads a table that table() loads from the
 * resource bundle on first use and then keeps for the life of the process. The chosen language and
 * the loaded tables sit in one State behind one mutex. When a table or an entry is missing, the
 * key itself is the text shown.
 */
#include "TivaneKit/l10n.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include "TivaneKit/resources.h"
#include "TivaneKit/strings_table.h"
#include "platform/sync/mutex.h"

namespace tivane::kit {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

struct State {
  platform::sync::ThreadMutex mu;
  std::optional<std::string> chosen GUARDED_BY(mu);
  std::map<std::string, Table, std::less<>> cache GUARDED_BY(mu);
};

// Built on first use, which the language makes safe between threads, so lookups made while other
// statics are initialised also find it ready.
State& state() {
  static State s;
  return s;
}

// A missing bundle or file, an oversized file and one that does not parse all give an empty table,
// so lookups then answer with their keys.
Table loadTable(std::string_view language) {
  const auto& bundle = resourceBundle();
  if (!bundle) return {};
  auto path = *bundle / (std::string(language) + ".lproj") / "Localizable.strings";
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  char buf[8192];
  // The last, short read sets the fail state but still delivers bytes, hence the gcount() test. A
  // file of 10000 bytes comes as 8192 and then 1808.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Checked after each chunk, so a huge file costs at most one buffer more than the limit.
    if (text.size() > kMaxStringsTableBytes) return {};
  }
  auto t = parseStringsTable(text);
  return t ? std::move(*t) : Table{};
}

const Table& table(std::string_view language) {
  State& s = state();
  {
    platform::sync::ThreadMutexLock lock(s.mu);
    auto it = s.cache.find(language);
    if (it != s.cache.end()) return it->second;
  }
  // Read from disk without the lock, so other lookups need not wait. An empty result is cached
  // too, so a failed load is not tried again.
  Table loaded = loadTable(language);
  platform::sync::ThreadMutexLock lock(s.mu);
  // Entries are never dropped, so the reference stays valid; a table loaded
  // twice at once is equal either way.
  auto [it, inserted] = s.cache.try_emplace(std::string(language), std::move(loaded));
  return it->second;
}

std::string lookup(std::string_view key, std::string_view language) {
  const Table& t = table(language);
  auto it = t.find(key);
  return it == t.end() ? std::string(key) : it->second;
}

std::string argText(const FormatArg& a) {
  if (auto* i = std::get_if<int64_t>(&a)) return std::to_string(*i);
  return std::get<std::string>(a);
}

}  // namespace

std::optional<std::string> L10n::chosenLanguage() {
  platform::sync::ThreadMutexLock lock(state().mu);
  return state().chosen;
}

void L10n::setChosenLanguage(std::optional<std::string> language) {
  if (language && *language != "id" && *language != "en") language.reset();
  platform::sync::ThreadMutexLock lock(state().mu);
  state().chosen = std::move(language);
}

std::string L10n::systemLanguage(const std::vector<std::string>& preferred) {
  // Only the first preference decides: "fr" followed by "id" gives "en".
  if (preferred.empty()) return "en";
  std::string id = preferred.front();
  // "id_ID.UTF-8@euro" and "id-ID" both name the language "id".
  size_t cut = id.find_first_of("_-.@");
  std::string lang = cut == 0 ? id : id.substr(0, cut);
  std::transform(lang.begin(), lang.end(), lang.begin(), [](unsigned char c) { return std::tolower(c); });
  // "in" is the old ISO 639 code for Indonesian, which some systems still report.
  return lang == "id" || lang == "in" ? "id" : "en";
}

std::vector<std::string> L10n::preferredLanguages() {
  std::vector<std::string> out;
  auto usable = [](const std::string& v) { return !v.empty() && v != "C" && v != "POSIX" && v.rfind("C.", 0) != 0; };
  std::string locale;
  // The first variable that is not empty wins, even if it says "C". LC_ALL=C with LANG=id_ID
  // therefore leaves no usable locale, and the system language becomes "en".
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      locale = v;
      break;
    }
  }
  // LANGUAGE counts only when a real locale is set, as gettext has it.
  if (const char* lang = std::getenv("LANGUAGE"); lang && *lang && usable(locale)) {
    std::stringstream ss(lang);
    std::string item;
    // LANGUAGE=id:en with LANG=en_US.UTF-8 gives "id", "en", "en_US.UTF-8", in that order.
    while (std::getline(ss, item, ':')) {
      if (usable(item)) out.push_back(item);
    }
  }
  if (usable(locale)) out.push_back(locale);
  return out;
}

std::string L10n::language() {
  // The choice wins; without one the environment is read anew at each call.
  if (auto c = chosenLanguage()) return *c;
  return systemLanguage(preferredLanguages());
}

std::string L10n::localeFor(std::string_view language) { return language == "en" ? "en_US" : "id_ID"; }

std::string L10n::locale() { return localeFor(language()); }

std::string L10n::resolve(std::string_view key, const std::optional<std::string>& chosen) {
  std::string lang = chosen ? *chosen : systemLanguage(preferredLanguages());
  return lookup(key, lang);
}

std::string L10n::tr(std::string_view key) { return resolve(key, chosenLanguage()); }

std::string L10n::tr(std::string_view key, const std::vector<FormatArg>& args) {
  return formatTemplate(resolve(key, chosenLanguage()), args);
}

std::string L10n::tr(std::string_view key, std::string_view language) { return lookup(key, language); }

std::vector<std::string> L10n::keys(std::string_view language) {
  std::vector<std::string> out;
  for (const auto& [k, v] : table(language)) out.push_back(k);
  return out;
}

// Makes one pass over the template and does not scan inserted arguments again, so a percent sign
// inside an argument stays as it is.
std::string formatTemplate(std::string_view t, const std::vector<FormatArg>& args) {
  std::string out;
  // Counts only placeholders without a position. With arguments a and b, "%2$@ %@" gives "b a".
  size_t next = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '%') {
      out += t[i];
      continue;
    }
    size_t j = i + 1;
    if (j < t.size() && t[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    // Optional position "N$".
    size_t position = 0;
    // k reads ahead and j moves only when a dollar sign follows the digits. In "%5d" none does, so
    // the text stays as written.
    size_t k = j;
    while (k < t.size() && t[k] >= '1' && t[k] <= '9' && k - j < 2) position = position * 10 + (t[k++] - '0');
    if (position > 0 && k < t.size() && t[k] == '$') {
      j = k + 1;
    } else {
      position = 0;
    }
    while (j < t.size() && t[j] == 'l') ++j;
    if (j < t.size() && (t[j] == 'd' || t[j] == 'i' || t[j] == '@' || t[j] == 's')) {
      size_t index = position > 0 ? position - 1 : next++;
      if (index < args.size()) out += argText(args[index]);
      i = j;
      continue;
    }
    // Not a placeholder we know: keep the text as written.
    out += '%';
  }
  return out;
}

}  // namespace tivane::kit
