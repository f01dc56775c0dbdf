# tivane_unity(NAME SOURCES_VAR [ALONE regex ...]): with TIVANE_UNITY, the sources
# in SOURCES_VAR become unity files of up to 8 sources (cmake/unity.py says which
# sources may share one) and the sources that stay on their own.
function(tivane_unity name var)
  if(NOT TIVANE_UNITY OR NOT ${var})
    return()
  endif()
  set(alone "")
  foreach(a IN LISTS ARGN)
    list(APPEND alone --alone "${a}")
  endforeach()
  execute_process(
    COMMAND "${TIVANE_PYTHON}" "${CMAKE_SOURCE_DIR}/cmake/unity.py" --out "${CMAKE_CURRENT_BINARY_DIR}/unity/${name}"
      --batch ${TIVANE_UNITY_BATCH} ${alone} ${${var}}
    OUTPUT_VARIABLE units RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "unity files of ${name} not written")
  endif()
  string(STRIP "${units}" units)
  string(REPLACE "\n" ";" units "${units}")
  # A source edited into a clash with its group's other sources is regrouped.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${${var}})
  set(${var} ${units} PARENT_SCOPE)
endfunction()

# tivane_library(NAME DIR [DEPS ...]): a static library of every .cc under DIR
# (tests/ and fuzz/ folders excluded), with the .proto files there compiled in.
function(tivane_library name)
  cmake_parse_arguments(ARG "" "DIR;PROTO_ROOT" "DEPS;EXCLUDE;INCLUDE;ALONE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${ARG_DIR}/*.cc")
  list(FILTER srcs EXCLUDE REGEX "/(tests|fuzz)/")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  tivane_unity(${name} srcs ${ARG_ALONE})
  file(GLOB_RECURSE protos CONFIGURE_DEPENDS "${ARG_DIR}/*.proto")
  set(gen_srcs "")
  if(protos)
    set(gen_dir "${CMAKE_BINARY_DIR}/gen")
    foreach(p IN LISTS protos)
      file(RELATIVE_PATH rel "${ARG_PROTO_ROOT}" "${p}")
      string(REGEX REPLACE "\\.proto$" "" stem "${rel}")
      set(out_cc "${gen_dir}/${stem}.pb.cc")
      set(out_h "${gen_dir}/${stem}.pb.h")
      add_custom_command(
        OUTPUT "${out_cc}" "${out_h}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${gen_dir}"
        COMMAND protobuf::protoc --cpp_out=${gen_dir} -I "${ARG_PROTO_ROOT}" "${p}"
        DEPENDS "${p}" protobuf::protoc
        COMMENT "protoc ${rel}"
        VERBATIM)
      list(APPEND gen_srcs "${out_cc}")
    endforeach()
  endif()
  if(NOT srcs AND NOT gen_srcs)
    # Nothing built here yet: keep the target so that dependents link.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ARG_INCLUDE})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${srcs} ${gen_srcs})
  target_compile_options(${name} PRIVATE ${TIVANE_LIBRARY_OPTIONS})
  target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
  if(gen_srcs)
    target_include_directories(${name} PUBLIC "${CMAKE_BINARY_DIR}/gen")
    target_link_libraries(${name} PUBLIC protobuf::libprotobuf)
    # Generated code is not ours to keep warning-free.
    set_source_files_properties(${gen_srcs} PROPERTIES COMPILE_OPTIONS "-Wno-unused-parameter;-Wno-error")
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# tivane_test_paths(TARGET NAME VALUE [NAME VALUE ...]): paths of this checkout
# and build that a test program needs, as the macro NAME. Compiled in as
# definitions they would make each source that uses one differ from clone to
# clone, and ccache would find none of them (nor the rest of their unity group)
# from another clone; instead each path is one string in a small generated
# source, and a header included ahead of every source names it.
function(tivane_test_paths target)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_paths")
  while(ARGN)
    list(POP_FRONT ARGN key value)
    file(GENERATE OUTPUT "${dir}/${key}.h" CONTENT
      "#pragma once\nextern \"C\" const char tivane_path_${key}[];\n#define ${key} tivane_path_${key}\n")
    file(GENERATE OUTPUT "${dir}/${key}.cc" CONTENT
      "extern \"C\" const char tivane_path_${key}[] = \"${value}\";\n")
    target_sources(${target} PRIVATE "${dir}/${key}.cc")
    target_compile_options(${target} PRIVATE "SHELL:-include \"${dir}/${key}.h\"")
  endwhile()
endfunction()

# tivane_tests(NAME DIR DEPS ... [ALONE_SUITES regex ...] [PCH header ...]): one
# GoogleTest binary of every *_test.cc under DIR. Stress suites carry "Concurrency"
# in their name; suites that need root end in "Root" or "RootTest" and skip
# themselves without it. scripts/test --tsan runs them all. ctest runs a process
# per suite (small suites share one, cmake/gtest_groups.py); root and namespace
# suites ("Netns") and those named by ALONE_SUITES (a private bus) keep a process
# per case.
set(TIVANE_TEST_PCH <gtest/gtest.h> <gmock/gmock.h> <algorithm> <atomic> <chrono> <cstdint>
  <cstring> <filesystem> <functional> <map> <memory> <mutex> <optional> <string> <string_view>
  <thread> <vector>)
set(TIVANE_CASE_TIMEOUT 300 CACHE STRING "seconds a test case may run before its program ends it")
function(tivane_tests name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;ALONE;ALONE_SUITES;PCH" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cc" "${ARG_DIR}/testutil/*.cc")
  if(NOT srcs)
    return()
  endif()
  tivane_unity(${name} srcs ${ARG_ALONE})
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock tivane_test_main)
  target_include_directories(${name} PRIVATE "${ARG_DIR}")
  tivane_test_paths(${name} TIVANE_SOURCE_DIR "${CMAKE_SOURCE_DIR}")
  # Test code is mostly set-up and checks, while the libraries it drives keep
  # their optimisation: unoptimised tests halve the sanitizer build's largest part.
  if(TIVANE_ASAN)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  if(TIVANE_PCH)
    # Parsed once per program instead of once per source.
    target_precompile_headers(${name} PRIVATE ${TIVANE_TEST_PCH} ${ARG_PCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # Without a time stamp in the header, ccache can reuse what was compiled with it.
      target_compile_options(${name} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
  endif()
  tivane_test_entries(${name} ${ARG_ALONE_SUITES})
endfunction()

# tivane_test_entries(TARGET [regex ...]): after each link, the program's cases are
# listed and written as ctest entries (cmake/gtest_groups.py).
function(tivane_test_entries name)
  set(alone "")
  foreach(a "Root(Test)?$" "Netns" ${ARGN})
    list(APPEND alone --alone "${a}")
  endforeach()
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_entries.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND "${TIVANE_PYTHON}" "${CMAKE_SOURCE_DIR}/cmake/gtest_groups.py"
      --binary "$<TARGET_FILE:${name}>" --out "${ctest_file}" --workdir "${CMAKE_SOURCE_DIR}"
      --reports "${CMAKE_BINARY_DIR}/Testing/reports"
      --env "TIVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}" --case-timeout ${TIVANE_CASE_TIMEOUT} ${alone}
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nelse()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
