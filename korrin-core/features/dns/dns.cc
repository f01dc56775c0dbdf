#include "features/dns/dns.h"

#include "common/errors/errors.h"

namespace korrin::features::dns {

const error& ErrEmptyAnswer() {
  // Never destroyed: tasks still running at exit may compare against it.
  static const error* const e = new error(common::errors::New("empty response"));
  return *e;
}

std::uint16_t RCodeFromError(const error& err) {
  if (!err) return 0;
  if (auto* r = dynamic_cast<const RCodeError*>(common::errors::Cause(err).get())) return r->Code();
  return 0;
}

}  // namespace korrin::features::dns
