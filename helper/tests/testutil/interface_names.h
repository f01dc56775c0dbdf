#pragma once
// Link names as Debian's udev, the kernel and common tools give them, and
// words that are no link's name or would change what a command line says.
namespace tivane::helper::testing {

inline const char* const kRealInterfaceNames[] = {"eth0",
                                                  "enp0s3",
                                                  "enp0s31f6",
                                                  "wlp2s0",
                                                  "eno1",
                                                  "ens33",
                                                  "wlx00c0ca123456",
                                                  "enx00e04c680001",
                                                  "br-lan",
                                                  "usb0",
                                                  "en0",
                                                  "docker0",
                                                  "virbr0-nic",
                                                  "veth1a2b3c4",
                                                  "wlan0.100",
                                                  "bond0",
                                                  "Eth_1",
                                                  "lo"};

inline const char* const kNotInterfaceNames[] = {
    "",      ".",      "..",         "abcdefghijklmnop", "eth0:1", "a/b",        "en 0",
    "en\t0", "eth0\n", "eth\x01",    "eth\x7f",          "-x",     "-interface", "eth0\"",
    "a\\b",  "eth%d",  "\xc3\xa9th0"};

}  // namespace tivane::helper::testing
