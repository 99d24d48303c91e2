# The build-time tools (tools/pictures) for the machine that builds, in a
# cross build whose own programs it cannot run: the same sources configured
# again with the host's compiler and PEXALIN_TOOLS_ONLY, built as a step of
# this build. PEXALIN_HOST_PICTURES names a pictures program built already
# (a Linux build tree's tools/pictures) in place of that.
#
# Sets PEXALIN_PICTURES, the program to run, and the target pexalin_pictures
# that custom commands depend on.
set(PEXALIN_HOST_PICTURES "" CACHE FILEPATH "A pictures program built for the machine that builds")
if(PEXALIN_HOST_PICTURES)
  set(PEXALIN_PICTURES ${PEXALIN_HOST_PICTURES})
  add_custom_target(pexalin_pictures)
else()
  include(ExternalProject)
  set(host_build ${CMAKE_BINARY_DIR}/host-tools)
  set(PEXALIN_PICTURES ${host_build}/tools/pictures)
  # The cross build's toolchain and flags stay out of it: the host's own
  # compiler, a Release build. A tools-only build reads no BUILD_TESTING
  # (it ends before the tests), so none is passed.
  ExternalProject_Add(pexalin_pictures
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${host_build}
    # All it builds is pictures and what it links; ExternalProject's own
    # build command shares make's job slots with this build.
    CMAKE_ARGS -DPEXALIN_TOOLS_ONLY=ON -DCMAKE_BUILD_TYPE=Release
    BUILD_BYPRODUCTS ${PEXALIN_PICTURES}
    INSTALL_COMMAND ""
    # Its sources are this project's: built again whenever they change.
    BUILD_ALWAYS ON)
endif()
