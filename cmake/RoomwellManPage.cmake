# roomwell_man_page(SOURCE <dir>/<name>.<section>.md)
#
# Builds the manual page <name>(<section>) from Markdown with pandoc as part of the default build
# and installs it gzipped below share/man/man<section>. A relative SOURCE is taken from the
# current source directory, like add_executable's sources. The page's Markdown starts with a
# YAML block holding `title` and `section`; the footer (package and version) and the date (of the
# newest CHANGELOG.md entry) come from the build, so no page repeats them.
#
# ROOMWELL_MAN_PAGES=OFF builds and installs no pages (for a build without pandoc; the package then
# lacks them and scripts/package-check.sh fails).

option(ROOMWELL_MAN_PAGES "Build and install the manual pages (needs pandoc)" ON)
if(ROOMWELL_MAN_PAGES)
  find_program(ROOMWELL_PANDOC pandoc)
  if(NOT ROOMWELL_PANDOC)
    message(FATAL_ERROR "pandoc is needed to build the manual pages (scripts/install-deps.sh installs it); "
                        "configure with -DROOMWELL_MAN_PAGES=OFF to build without them")
  endif()
endif()

function(roomwell_man_page)
  cmake_parse_arguments(ARG "" "SOURCE" "" ${ARGN})
  if(NOT ARG_SOURCE OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "roomwell_man_page(SOURCE <name>.<section>.md)")
  endif()
  get_filename_component(source "${ARG_SOURCE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(file_name "${source}" NAME)
  if(NOT file_name MATCHES "^([A-Za-z0-9_.+-]+)\\.([1-8])\\.md$")
    message(FATAL_ERROR "roomwell_man_page: ${ARG_SOURCE} is not named <name>.<section>.md")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(section "${CMAKE_MATCH_2}")
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "roomwell_man_page: ${source} does not exist")
  endif()
  if(NOT ROOMWELL_MAN_PAGES)
    return()
  endif()

  set(gzip_script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/RoomwellGzip.cmake)
  set(dir ${PROJECT_BINARY_DIR}/man/man${section})
  set(page ${dir}/${name}.${section})
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    # --fail-if-warnings: markup pandoc cannot place would otherwise vanish from the page silently.
    # No smart quotes or dashes: commands and JSON on the page must copy as typed. No hyphenation
    # and a ragged right margin: names such as server_url must not be split or spread out.
    COMMAND ${ROOMWELL_PANDOC} --standalone --from markdown-smart --to man --fail-if-warnings
            --metadata hyphenate=false --variable adjusting=l
            --metadata "footer=${ROOMWELL_PACKAGE_NAME} ${PROJECT_VERSION}"
            --metadata "date=${ROOMWELL_RELEASE_DATE}"
            --output ${page} ${source}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${page} -DOUTPUT=${page}.gz -P ${gzip_script}
    DEPENDS ${source} ${gzip_script}
    COMMENT "Manual page ${name}(${section})"
    VERBATIM)
  add_custom_target(man_${name} ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
