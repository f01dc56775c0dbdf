# Build variants: asan (clang: tests and fuzz targets from one build), gcc-asan,
# tsan, release (benchmarks).
option(TIVANE_ASAN "AddressSanitizer + UndefinedBehaviorSanitizer" OFF)
option(TIVANE_TSAN "ThreadSanitizer" OFF)
option(TIVANE_FUZZ "libFuzzer targets (clang only)" OFF)
option(TIVANE_BENCH "Google Benchmark programs" OFF)
option(TIVANE_UNITY "compile sources in unity files (see cmake/unity.py)" OFF)
set(TIVANE_UNITY_BATCH 8 CACHE STRING "sources in one unity file at most")
option(TIVANE_PCH "precompiled GoogleTest, Qt and standard headers in the test programs" OFF)
# Unity files and the tests' ctest entries are written by Python scripts in cmake/.
find_program(TIVANE_PYTHON python3 REQUIRED)

add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 false positives: std::variant members "uninitialised", std::string "overlapping" copies at -O3.
  add_compile_options(-Wno-maybe-uninitialized -Wno-restrict)
  # GCC 12 at -O3 also sees impossible bounds in inlined std::vector copies and
  # compares; clang checks these paths warning-free.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    add_compile_options(-Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow)
  endif()
endif()
# Every frame probes its pages in order, so that one larger than a fiber's guard
# page faults in the guard instead of writing into the stack below it.
add_compile_options(-fstack-clash-protection)
# Clang checks the lock annotations of platform/sync/thread_annotations.h:
# which mutex guards a field, which functions expect it held or not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wthread-safety)
endif()
# Debug information names files relative to the source tree, so that objects
# from two clones are the same and ccache may share them.
add_compile_options("-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.")

if(TIVANE_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TIVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# Libraries carry libFuzzer's coverage hooks; the sanitizer runtime answers them in
# programs linked without libFuzzer, so tests and fuzz targets share one build.
set(TIVANE_LIBRARY_OPTIONS "")
if(TIVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "fuzz targets need clang")
  endif()
  if(NOT TIVANE_ASAN)
    message(FATAL_ERROR "fuzz targets are built in the sanitizer build (TIVANE_ASAN)")
  endif()
  set(TIVANE_LIBRARY_OPTIONS -fsanitize=fuzzer-no-link)
endif()

# lld links the many large programs in a fraction of ld's time, with either compiler.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TIVANE_HAVE_LLD)
if(TIVANE_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# Less disk for a build that a small CI machine must hold: archives that only
# name their objects instead of copying them, and the programs' debug
# information compressed (the symbolizer and gdb read it as it is).
set(CMAKE_C_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_CREATE ${CMAKE_C_ARCHIVE_CREATE})
set(CMAKE_CXX_ARCHIVE_APPEND ${CMAKE_C_ARCHIVE_APPEND})
check_linker_flag(CXX -Wl,--compress-debug-sections=zlib TIVANE_HAVE_COMPRESSED_DEBUG)
if(TIVANE_HAVE_COMPRESSED_DEBUG)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()
