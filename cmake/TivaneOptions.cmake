# Build variants: sanitized (default), tsan, release (benchmarks), fuzz (clang + libFuzzer).
option(TIVANE_ASAN "AddressSanitizer + UndefinedBehaviorSanitizer" OFF)
option(TIVANE_TSAN "ThreadSanitizer" OFF)
option(TIVANE_FUZZ "libFuzzer targets (clang only)" OFF)
option(TIVANE_BENCH "Google Benchmark programs" OFF)

add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports std::variant and std::optional members as uninitialised at -O1+,
  # and at -O3 takes "literal" + std::string&& for an overlapping memcpy (-Wrestrict).
  add_compile_options(-Wno-maybe-uninitialized -Wno-restrict)
endif()

if(TIVANE_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TIVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(TIVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "fuzz targets need clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()
