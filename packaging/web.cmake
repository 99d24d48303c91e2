# The web page: pexalin.html, one file, the game's WebAssembly inside and
# the page shell of platform/web/page.html around it, with the game's icon
# drawn by the same code at the size a tab shows (pictures icon, run on the
# machine that builds). And its package: cpack -G ZIP makes
# pexalin-<version>-web.zip of pexalin.html and LICENSE.txt.
set(web_source ${PROJECT_SOURCE_DIR}/platform/web)
set(favicon ${CMAKE_CURRENT_BINARY_DIR}/favicon.png)
set(page_shell ${CMAKE_CURRENT_BINARY_DIR}/page.html)

add_custom_command(OUTPUT ${favicon}
  COMMAND ${PEXALIN_PICTURES} icon 32 ${favicon}
  DEPENDS pexalin_pictures
  COMMENT "Drawing the page's icon" VERBATIM)
add_custom_command(OUTPUT ${page_shell}
  COMMAND ${CMAKE_COMMAND} -DICON=${favicon} -DSHELL=${web_source}/page.html -DPAGE=${page_shell}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/web_page.cmake
  DEPENDS ${favicon} ${web_source}/page.html ${CMAKE_CURRENT_SOURCE_DIR}/web_page.cmake
  COMMENT "Putting the icon in the page" VERBATIM)
add_custom_target(pexalin_page DEPENDS ${page_shell})
add_dependencies(pexalin pexalin_page)

set_target_properties(pexalin PROPERTIES SUFFIX .html
  LINK_DEPENDS "${page_shell};${web_source}/page.js")
# emscripten 3.1.6 hands its HTML minifier its options wrongly (a Python
# list in the command); the shell is small and written tight.
target_link_options(pexalin PRIVATE -sSINGLE_FILE "SHELL:--shell-file ${page_shell}" -sMINIFY_HTML=0)

configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt COPYONLY)
install(TARGETS pexalin RUNTIME DESTINATION .)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt DESTINATION .)

set(CPACK_PACKAGE_NAME pexalin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME pexalin-${PROJECT_VERSION}-web)
# The two files at the zip's top.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)
