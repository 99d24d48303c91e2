# Wayland protocols beyond the core one, from the XML that wayland-protocols
# installs: wayland-scanner writes each one's client header and its
# interfaces' code into the build tree, at build time.
#
#   wayland_protocol(TARGET staging/xdg-activation/xdg-activation-v1.xml)
#
# adds the code to TARGET and puts the header (xdg-activation-v1-client-protocol.h)
# on its include path. The path is relative to wayland-protocols' pkgdatadir,
# or absolute for another package's XML (KDE's, for the tests under KWin).
pkg_check_modules(WAYLAND_PROTOCOLS REQUIRED wayland-protocols)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
pkg_check_modules(WAYLAND_SCANNER REQUIRED wayland-scanner)
pkg_get_variable(WAYLAND_SCANNER_PROGRAM wayland-scanner wayland_scanner)
if(NOT WAYLAND_PROTOCOLS_DIR OR NOT WAYLAND_SCANNER_PROGRAM)
  message(FATAL_ERROR "pkg-config names no wayland-protocols folder or no wayland-scanner")
endif()

function(wayland_protocol target xml)
  if(IS_ABSOLUTE ${xml})
    set(source ${xml})
  else()
    set(source ${WAYLAND_PROTOCOLS_DIR}/${xml})
  endif()
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "no ${source}: wayland-protocols has no ${xml}, or its package is missing")
  endif()
  get_filename_component(name ${xml} NAME_WE)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
  set(header ${dir}/${name}-client-protocol.h)
  set(code ${dir}/${name}-protocol.c)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${WAYLAND_SCANNER_PROGRAM} client-header ${source} ${header}
    DEPENDS ${source}
    COMMENT "Generating the client header of ${name}" VERBATIM)
  # private-code: the interfaces are hidden inside the program, where they
  # cannot meet a library's own copy of the same protocol.
  add_custom_command(OUTPUT ${code}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${WAYLAND_SCANNER_PROGRAM} private-code ${source} ${code}
    DEPENDS ${source}
    COMMENT "Generating the interfaces of ${name}" VERBATIM)
  target_sources(${target} PRIVATE ${header} ${code})
  # As a system header: the generated code is wayland-scanner's, not ours to
  # warn about or to lint (its requests pass NULL, C's way).
  target_include_directories(${target} SYSTEM PRIVATE ${dir})
endfunction()
