/*
 * Picks the English text for an error as a key with arguments and gives the translated line, with
 * message using the app's own wording and serviceMessage letting the service's text through when
 * the app has no entry for it.
 */
#pragma once

// Turns any error into the one line of text the app shows for it.

#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TivaneKit/error.h"
#include "TivaneKit/l10n.h"

namespace tivane::kit {

struct ErrorMessages {
  static constexpr std::string_view kInvalidRequest = "The request is invalid. Check your information and try again.";
  static constexpr std::string_view kFallback =
      "The service could not complete your request (HTTP %d). Try again or contact us.";
  static constexpr std::string_view kNetwork = "Unable to reach the service. Check your connection and try again.";
  static constexpr std::string_view kTimeout = "The service took too long to answer. Try again.";
  static constexpr std::string_view kInvalidResponse = "The service returned an unreadable response. Try again.";

  // key is both the English template and the lookup key for its translation; arguments holds the
  // values for its placeholders and is empty for texts without them.
  struct Key {
    std::string key;
    std::vector<FormatArg> arguments;
  };

  static Key key(const TivaneError& e);
  static Key key(std::exception_ptr error);
  static std::string message(const TivaneError& e);
  static std::string message(std::exception_ptr error);
  static std::string serviceMessage(const TivaneError& e);
  static std::string serviceMessage(std::exception_ptr error);
  static std::set<std::string> allKeys();
};

}  // namespace tivane::kit
