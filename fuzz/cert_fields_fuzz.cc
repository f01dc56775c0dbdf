// The certificate fields a REALITY client reads from a server's DER: any
// input is read or refused, and what is read lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/tls/cert_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tivane::platform::tls;
  auto f = ReadCertificateFields({data, size});
  if (!f) return 0;
  auto inside = [&](ByteSpan s) {
    return s.empty() || (s.data() >= data && s.data() + s.size() <= data + size);
  };
  if (!inside(f->spki_algorithm) || !inside(f->public_key) || !inside(f->signature) ||
      (f->first_extension && !inside(*f->first_extension)))
    std::abort();
  (void)IsEd25519Algorithm(f->spki_algorithm);
  return 0;
}
