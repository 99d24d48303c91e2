# Builds the game as one web page with Debian's emscripten (the emscripten
# package):
#   cmake -S . -B build-web -DCMAKE_TOOLCHAIN_FILE=cmake/web.cmake -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-web
# which makes build-web/src/pexalin.html.
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)

# Debian's emcc runs its JavaScript tools (acorn above all) on node, with
# their modules in /usr/share/nodejs, where a node other than Debian's own
# does not look ("Cannot find module 'acorn'"). Set for the configure step
# here, and for every link, where emcc runs them, through the launcher.
set(PEXALIN_NODE_PATH /usr/share/nodejs)
set(ENV{NODE_PATH} ${PEXALIN_NODE_PATH})
set(CMAKE_C_LINKER_LAUNCHER env NODE_PATH=${PEXALIN_NODE_PATH})
set(CMAKE_CXX_LINKER_LAUNCHER env NODE_PATH=${PEXALIN_NODE_PATH})
