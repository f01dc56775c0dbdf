#pragma once

#include <string>

namespace tivane::engine::testutil {

// A parameter text as the helper writes it; server on loopback so that a
// started engine's pre-opened connections stay on this machine.
inline std::string ParamsText(const std::string& mode, const std::string& extra = "",
                              const std::string& port = "9", const std::string& dns = "127.0.0.53") {
  return "ADDRESS=127.0.0.1\nPORT=" + port +
         "\nID=0123abcd-4567-89ab-cdef-0123456789ab\nSNI=www.example.com\n"
         "PBK=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ\nSID=a1b2\nFP=chrome\nDNS=" +
         dns + "\nMODE=" + mode + "\n" + extra;
}

}  // namespace tivane::engine::testutil
