# The Windows program's resources (platform/windows/pexalin.rc.in and its
# manifest), made at build time from what the Linux package installs: the
# icon drawn by the same code at the sizes Windows shows (pictures ico, run
# on the machine that builds), the version and the copyright from the
# project and LICENSE. And its package:
# cpack -G ZIP makes pexalin-<version>-win64.zip of pexalin.exe, LICENSE.txt
# and README.txt.
set(windows_source ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set(PEXALIN_ICO ${CMAKE_CURRENT_BINARY_DIR}/pexalin.ico)
set(PEXALIN_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/pexalin.manifest)

add_custom_command(OUTPUT ${PEXALIN_ICO}
  COMMAND ${PEXALIN_PICTURES} ico ${PEXALIN_ICO}
  DEPENDS pexalin_pictures
  COMMENT "Drawing the program's icon" VERBATIM)

# The copyright line and the licence's name, from LICENSE itself.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licence_lines)
list(GET licence_lines 0 PEXALIN_LICENCE_NAME)
foreach(line IN LISTS licence_lines)
  if(line MATCHES "^Copyright ")
    set(PEXALIN_COPYRIGHT "${line}")
    break()
  endif()
endforeach()
set(PEXALIN_VERSION_4 ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
configure_file(${PROJECT_SOURCE_DIR}/platform/windows/pexalin.manifest.in ${PEXALIN_MANIFEST} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/platform/windows/pexalin.rc.in ${CMAKE_CURRENT_BINARY_DIR}/pexalin.rc @ONLY)
target_sources(pexalin PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/pexalin.rc)
# windres reads the files the script names; CMake does not scan for them.
add_custom_target(pexalin_resources DEPENDS ${PEXALIN_ICO})
add_dependencies(pexalin pexalin_resources)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/pexalin.rc TARGET_DIRECTORY pexalin
  PROPERTIES OBJECT_DEPENDS "${PEXALIN_ICO};${PEXALIN_MANIFEST}")

# Text files as Windows' own editors write them.
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt
  @ONLY NEWLINE_STYLE CRLF)
configure_file(${windows_source}/README.txt.in ${CMAKE_CURRENT_BINARY_DIR}/README.txt
  @ONLY NEWLINE_STYLE CRLF)

install(TARGETS pexalin RUNTIME DESTINATION .)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt ${CMAKE_CURRENT_BINARY_DIR}/README.txt
  DESTINATION .)

set(CPACK_PACKAGE_NAME pexalin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME pexalin-${PROJECT_VERSION}-win64)
# The three files at the zip's top: Windows' "Extract All" makes the folder.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
