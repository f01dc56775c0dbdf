/*
 * Inflates a compressed certificate message into a buffer of exactly the length the peer declared.
 * The algorithm and that length are checked before anything is allocated, and the result counts
 * only if it fills the buffer.
 */
#include "platform/tls/cert_compression.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>

#include "platform/tls/constants.h"

namespace tivane::platform::tls {

bool CanDecompress(uint16_t a) { return a == cert_compression::kBrotli || a == cert_compression::kZlib; }

Result<Bytes> DecompressCertificate(const CompressedCertificate& m, const std::vector<uint16_t>& offered) {
  if (std::find(offered.begin(), offered.end(), m.algorithm) == offered.end()) {
    return Error(Code::kIllegalParameter, "certificate compressed with an algorithm not offered: " +
                                              std::to_string(m.algorithm));
  }
  // The length comes from the peer and sizes the allocation below, so it is bounded first.
  if (m.uncompressed_length == 0 || m.uncompressed_length > kMaxHandshakeMessage) {
    return Error(Code::kBadCertificate, "compressed certificate declares " + std::to_string(m.uncompressed_length) +
                                            " bytes");
  }
  Bytes out(m.uncompressed_length);
  // Goes in as the room available and comes back as the bytes written.
  size_t produced = out.size();
  bool ok = false;
  if (m.algorithm == cert_compression::kBrotli) {
    ok = BrotliDecoderDecompress(m.compressed.size(), m.compressed.data(), &produced, out.data()) ==
         BROTLI_DECODER_RESULT_SUCCESS;
  } else if (m.algorithm == cert_compression::kZlib) {
    uLongf len = out.size();
    ok = uncompress(out.data(), &len, m.compressed.data(), m.compressed.size()) == Z_OK;
    produced = len;
  } else {
    return Error(Code::kUnsupported, "certificate compression " + std::to_string(m.algorithm));
  }
  // Longer output fails in the decoder for lack of room; shorter output is caught by the count, as
  // when 1000 bytes are declared and 900 come out.
  if (!ok || produced != out.size()) {
    return Error(Code::kBadCertificate, "compressed certificate does not inflate to its declared length");
  }
  return out;
}

}  // namespace tivane::platform::tls
