// The power watch's D-Bus message reader. Invariants: a frame never claims
// more than the bound; a parsed message keeps its fields within what it
// declared (arguments match the signature, descriptor indices below the
// count); a signal written by the encoder parses back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "platform/power/dbus_message.h"

using tivane::platform::power::DBusMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto frame = DBusMessage::frameLength(data, size);
  if (frame && *frame > DBusMessage::kMaxBytes) std::abort();
  if (auto m = DBusMessage::parse(data, size)) {
    if (!frame || *frame != size) std::abort();
    if (m->arguments.size() != m->signature.size()) std::abort();
    if (m->unixFds > DBusMessage::kMaxUnixFds) std::abort();
    for (const auto& a : m->arguments) {
      if (auto* fd = std::get_if<DBusMessage::UnixFd>(&a); fd && fd->index >= m->unixFds)
        std::abort();
    }
    if (m->type == DBusMessage::Type::signal && m->signature == "b") {
      auto again = DBusMessage::signalWithBool(m->serial, m->path, m->interface, m->member,
                                               std::get<bool>(m->arguments[0]));
      auto back = DBusMessage::parse(again.data(), again.size());
      if (!back || back->member != m->member || back->arguments != m->arguments) std::abort();
    }
  }
  return 0;
}
