// Arbitrary bytes through Message::Unpack. A message that unpacks must pack
// again (or be refused only for growing past 65535 bytes without the
// original's pointers), unpack to the same message, pack to the same bytes
// again, and print every name and record without fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/dns/message.h"
#include "platform/dns/parser.h"
#include "platform/dns/text.h"

namespace {

using namespace tivane::platform::dns;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "dns_message_fuzz: %s\n", what);
  std::abort();
}

void CheckNames(const Message& m) {
  auto check = [](const Name& n) {
    Result<Name> back = Name::Parse(n.ToString());
    if (!back || *back != n) Fail("name text does not parse back to the name");
  };
  for (const Question& q : m.questions) check(q.name);
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const Resource& r : *section) {
      check(r.header.name);
      (void)ToString(r);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  Result<Message> m = Message::Unpack(bytes);
  if (!m) {
    if (m.err().message().empty()) Fail("error without text");
    return 0;
  }
  CheckNames(*m);
  Result<std::vector<uint8_t>> packed = m->Pack();
  if (!packed) {
    if (packed.err().code() != Errc::kTooLarge) Fail(packed.err().message().c_str());
    return 0;
  }
  Result<Message> again = Message::Unpack(*packed);
  if (!again) Fail(again.err().message().c_str());
  if (*again != *m) Fail("repacked message differs");
  Result<std::vector<uint8_t>> twice = again->Pack();
  if (!twice || *twice != *packed) Fail("packing is not deterministic");
  return 0;
}
