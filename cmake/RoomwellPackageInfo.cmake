# The package's name and maintainer, its changelog and the manual-page function. Included from the
# top of CMakeLists.txt, before any subdirectory, so that every CMakeLists.txt may call
# roomwell_man_page() for the program it adds.
include(GNUInstallDirs)
include(RoomwellChangelog)
include(RoomwellManPage)

set(ROOMWELL_PACKAGE_NAME tavro-roomwell)
# Whoever publishes the package sets this; the default only satisfies Debian's checker (which
# refuses hosts such as localhost) and uses the reserved example.org domain.
set(ROOMWELL_PACKAGE_MAINTAINER "Tavro Roomwell authors <roomwell@example.org>" CACHE STRING
    "Maintainer of the Debian package, as \"Name <address>\"")
if(NOT ROOMWELL_PACKAGE_MAINTAINER MATCHES "^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ .]+>$")
  message(FATAL_ERROR "ROOMWELL_PACKAGE_MAINTAINER must be \"Name <user@host.domain>\", "
                      "not \"${ROOMWELL_PACKAGE_MAINTAINER}\"")
endif()

roomwell_debian_changelog(
  INPUT ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog
  PACKAGE ${ROOMWELL_PACKAGE_NAME}
  VERSION ${PROJECT_VERSION}
  MAINTAINER "${ROOMWELL_PACKAGE_MAINTAINER}"
  DATE_VARIABLE ROOMWELL_RELEASE_DATE)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_BINARY_DIR}/debian/changelog
          -DOUTPUT=${PROJECT_BINARY_DIR}/debian/changelog.gz -P ${PROJECT_SOURCE_DIR}/cmake/RoomwellGzip.cmake
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog ${PROJECT_SOURCE_DIR}/cmake/RoomwellGzip.cmake
  COMMENT "Compressing the package changelog"
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
if(ROOMWELL_BUILD_TESTS)
  add_test(NAME changelog_format
           COMMAND ${CMAKE_COMMAND} -DMODULE=${PROJECT_SOURCE_DIR}/cmake/RoomwellChangelog.cmake
                   -DWORK=${PROJECT_BINARY_DIR}/tests/packaging/changelog
                   -P ${PROJECT_SOURCE_DIR}/tests/packaging/changelog_test.cmake)
endif()
