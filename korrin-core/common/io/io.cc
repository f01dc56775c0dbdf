/*
 * Fills a buffer by repeated reads; an error that arrives together with the last needed byte is
 * dropped and the call succeeds.
 */
#include "common/io/io.h"

namespace korrin::io {

IOResult ReadFull(Reader& r, std::span<std::uint8_t> p) {
  std::size_t got = 0;
  while (got < p.size()) {
    IOResult res = r.Read(p.subspan(got));
    got += res.n;
    if (res.err) {
      if (got >= p.size()) break;
      if (res.err == ErrEOF()) return {got, got == 0 ? ErrEOF() : ErrUnexpectedEOF()};
      return {got, res.err};
    }
  }
  return {got, nullptr};
}

}  // namespace korrin::io
