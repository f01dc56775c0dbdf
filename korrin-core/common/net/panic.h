#pragma once

namespace korrin::common::net {

// Stops the process for a broken precondition of a caller. No input reaches
// these: they mark bugs, so there is nothing to recover.
[[noreturn]] void Panic(const char* msg);

}  // namespace korrin::common::net
