# The hardening a Debian daemon gets, for the programs that run as root or
# next to it (the helper and the engine):
#   tivane_harden(<executable>)
# Position-independent and fully read-only relocations in every build. The
# compiler's checks (stack protector, control-flow protection, fortified
# libc calls) go into the executable and every library of ours it links, but
# only outside the sanitizer builds: there they would double the sanitizers'
# own checks (and _FORTIFY_SOURCE clashes with ASan's interceptors), and
# flags of the shared libraries would change for every program of the tree.
include_guard(GLOBAL)
include(CheckPIESupported)
check_pie_supported()

function(_tivane_harden_compile target)
  get_target_property(done ${target} TIVANE_HARDENED)
  if(done)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY TIVANE_HARDENED ON)
  get_target_property(type ${target} TYPE)
  # An interface library (the whole-archive wrappers) only leads further.
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_compile_options(${target} PRIVATE -fstack-protector-strong
      $<$<STREQUAL:${CMAKE_SYSTEM_PROCESSOR},x86_64>:-fcf-protection=full>
      # Only where the optimiser runs: without it the checks are not made.
      # The fortified headers mark write() and the like warn_unused_result,
      # which g++ reports even through the tree's deliberate (void) casts.
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -Wno-unused-result>)
  endif()
  foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(libs ${target} ${prop})
    if(NOT libs)
      continue()
    endif()
    foreach(lib IN LISTS libs)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      string(REGEX REPLACE "^\\$<LINK_LIBRARY:[A-Z_]+,(.*)>$" "\\1" lib "${lib}")
      if(NOT TARGET ${lib})
        continue()
      endif()
      get_target_property(imported ${lib} IMPORTED)
      if(NOT imported)
        _tivane_harden_compile(${lib})
      endif()
    endforeach()
  endforeach()
endfunction()

function(tivane_harden target)
  set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
  target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
  if(NOT TIVANE_ASAN AND NOT TIVANE_TSAN)
    _tivane_harden_compile(${target})
  endif()
endfunction()
