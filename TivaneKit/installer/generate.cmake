# Writes the installer text with the digests of the files it installs, or
# the kit's source that pins the digests of the installer texts:
#   cmake -DTEMPLATE=install-helper.sh.in -DOUT=install-helper.sh
#         -DHELPER=… -DENGINE=… -DUNINSTALL=… -DUNIT=… -DLOGROTATE=… -P generate.cmake
#   cmake -DTEMPLATE=installer_digests.cc.in -DOUT=installer_digests.cc
#         -DINSTALL=install-helper.sh -DUNINSTALL=uninstall.sh -P generate.cmake
# The output is rewritten only when it changes, so an unchanged digest
# compiles nothing again.
foreach(var TEMPLATE OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "generate.cmake: ${var} is not set")
  endif()
endforeach()
if(DEFINED INSTALL)
  set(names INSTALL UNINSTALL)
else()
  set(names HELPER ENGINE UNINSTALL UNIT LOGROTATE)
endif()
foreach(name IN LISTS names)
  if(NOT EXISTS "${${name}}")
    message(FATAL_ERROR "generate.cmake: ${name} (${${name}}) does not exist")
  endif()
  file(SHA256 "${${name}}" TIVANE_${name}_SHA256)
endforeach()
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
