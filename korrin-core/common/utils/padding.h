#pragma once

#include <string>

namespace korrin::common::utils {

// Random base-62 text of int(n × 496/397) characters, sized so that HTTP/2
// header compression leaves about n bytes. Not cryptographic.
std::string H2Base62Pad(long long n);

}  // namespace korrin::common::utils
