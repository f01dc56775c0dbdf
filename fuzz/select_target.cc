// A fuzzing program of several targets: the target is the name the program was
// started under (build/<preset>/fuzz/<target> links here), or TIVANE_FUZZ_TARGET.
// The build lists the program's targets in TIVANE_FUZZ_TARGETS.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#define TIVANE_FUZZ_TARGET(name)                                               \
  extern "C" int TivaneFuzzRun_##name(const std::uint8_t*, std::size_t);       \
  extern "C" __attribute__((weak)) int TivaneFuzzInit_##name(int*, char***);
TIVANE_FUZZ_TARGETS
#undef TIVANE_FUZZ_TARGET

namespace {

struct Target {
  const char* name;
  int (*run)(const std::uint8_t*, std::size_t);
  int (*init)(int*, char***);  // null where the target has no set-up
};

constexpr Target kTargets[] = {
#define TIVANE_FUZZ_TARGET(name) {#name, TivaneFuzzRun_##name, TivaneFuzzInit_##name},
    TIVANE_FUZZ_TARGETS
#undef TIVANE_FUZZ_TARGET
};

const Target* chosen = nullptr;

std::string_view BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* env = std::getenv("TIVANE_FUZZ_TARGET");
  const std::string_view name = env && *env ? std::string_view(env) : BaseName((*argv)[0]);
  for (const Target& t : kTargets)
    if (name == t.name) chosen = &t;
  if (!chosen) {
    std::fprintf(stderr, "%s: no fuzz target named \"%.*s\"; start it as one of:\n",
                 std::string(BaseName((*argv)[0])).c_str(), static_cast<int>(name.size()), name.data());
    for (const Target& t : kTargets) std::fprintf(stderr, "  %s\n", t.name);
    std::exit(2);
  }
  return chosen->init ? chosen->init(argc, argv) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return chosen->run(data, size);
}
