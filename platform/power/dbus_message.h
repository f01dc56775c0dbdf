#pragma once

// The few D-Bus messages the power watch exchanges with the bus and logind,
// in the little-endian wire format: method calls with string arguments out,
// and replies, errors and signals in. Parsing checks every length against
// the bytes present and refuses what it does not understand; it never
// reads past the message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tivane::platform::power {

struct DBusMessage {
  enum class Type : uint8_t { methodCall = 1, methodReturn = 2, error = 3, signal = 4 };
  // Larger messages are refused; the watch's own are a few hundred bytes.
  static constexpr size_t kMaxBytes = 64 * 1024;
  static constexpr size_t kMaxArguments = 16;
  static constexpr uint32_t kMaxUnixFds = 4;

  // Arguments of the basic kinds this watch reads: b, u (and the other
  // integers widened), s, o, g and h (an index into the message's fds).
  struct UnixFd {
    uint32_t index = 0;
    friend bool operator==(const UnixFd&, const UnixFd&) = default;
  };
  using Argument = std::variant<bool, int64_t, uint64_t, std::string, UnixFd>;

  Type type = Type::methodCall;
  uint8_t flags = 0;
  uint32_t serial = 0;
  std::string path, interface, member, errorName, destination, sender, signature;
  std::optional<uint32_t> replySerial;
  uint32_t unixFds = 0;
  std::vector<Argument> arguments;

  // A method call whose arguments are all strings ("s" each).
  static std::vector<uint8_t> methodCall(uint32_t serial, std::string_view destination,
                                         std::string_view path, std::string_view interface,
                                         std::string_view member,
                                         const std::vector<std::string>& arguments);
  // A signal with one boolean argument.
  static std::vector<uint8_t> signalWithBool(uint32_t serial, std::string_view path,
                                             std::string_view interface, std::string_view member,
                                             bool value);

  // Bytes of the whole message that starts `bytes` once its fixed header is
  // there: 0 while fewer than 16 bytes are present; none when the header is
  // unusable or the message exceeds kMaxBytes.
  static std::optional<size_t> frameLength(const uint8_t* bytes, size_t size);
  // One whole message (exactly frameLength bytes); none when it is malformed
  // or uses what this reader does not take (big-endian, containers).
  static std::optional<DBusMessage> parse(const uint8_t* bytes, size_t size);
};

}  // namespace tivane::platform::power
