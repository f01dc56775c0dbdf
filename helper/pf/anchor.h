#pragma once
// The leak-protection ruleset of the packet-filter anchor, the address tests
// behind its allow table, and the readers of pfctl's output. Nothing here
// runs a command.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace tivane::helper {

inline constexpr std::string_view kAnchorPath = "com.apple/290.TivaneVPN";
inline constexpr std::string_view kAnchorLoadedMark = "block drop quick all";
inline constexpr std::size_t kRequestAllowMax = 16;
inline constexpr std::size_t kRecordAllowMax = 17;  // the server's address and 16 more
inline constexpr std::size_t kMaxTokenDigits = 20;

std::string anchorRules(std::string_view tun, const std::vector<std::string>& allow, uid_t uid);

bool publicIPv4(std::string_view text);
std::vector<std::string> allowListN(const std::vector<std::string>& list, std::size_t n);

std::optional<std::string> parsePFToken(std::string_view output);
bool validToken(std::string_view text);
bool pfDisabled(std::string_view output);
bool hasAppleAnchor(std::string_view output);

// The command forms the supervisor may run, as argument lists.
namespace pfctl {
std::vector<std::string> showRules();
std::vector<std::string> enable();
std::vector<std::string> loadAnchor();  // the anchor text goes on standard input
std::vector<std::string> flushAnchor();
std::vector<std::string> release(std::string_view token);  // token must pass validToken
std::vector<std::string> showInfo();
std::vector<std::string> showAnchorRules();
}  // namespace pfctl

// Splits text at newlines and trims each line of blanks.
std::vector<std::string_view> trimmedLines(std::string_view text);
std::string_view trim(std::string_view s);

}  // namespace tivane::helper
