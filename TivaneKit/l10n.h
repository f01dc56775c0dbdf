#pragma once

// Text lookup by English key, in English ("en") or Bahasa Indonesia ("id").
// All operations may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tivane::kit {

using FormatArg = std::variant<int64_t, std::string>;

class L10n {
 public:
  // Only "en" and "id" are stored; anything else stores none.
  static std::optional<std::string> chosenLanguage();
  static void setChosenLanguage(std::optional<std::string> language);

  static std::string language();
  static std::string locale();
  static std::string localeFor(std::string_view language);
  static std::string systemLanguage(const std::vector<std::string>& preferred);
  // The system's preferred languages: LANGUAGE (a colon list), then the first
  // set of LC_ALL, LC_MESSAGES, LANG; "C" and "POSIX" are skipped.
  static std::vector<std::string> preferredLanguages();

  static std::string tr(std::string_view key);
  static std::string tr(std::string_view key, const std::vector<FormatArg>& args);
  static std::string tr(std::string_view key, std::string_view language);
  static std::string resolve(std::string_view key, const std::optional<std::string>& chosen);

  // Every key of a language's table, for checks that each key has its entry.
  static std::vector<std::string> keys(std::string_view language);
};

// printf-style filling of a template: %d %i %ld %lld %@ %s %%, and positional
// forms such as %1$@. A placeholder without its argument is left out, extra
// arguments are ignored, and an argument of the other kind is written as text.
std::string formatTemplate(std::string_view templ, const std::vector<FormatArg>& args);

}  // namespace tivane::kit
