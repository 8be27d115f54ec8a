# cmake -DMODULE=<cmake/RoomwellChangelog.cmake> -DWORK=<dir> -P changelog_test.cmake
#
# Runs the CHANGELOG.md conversion on a table of inputs, each in its own cmake process (a format
# error ends the process), and checks the Debian changelog it writes or the error it reports.

if(DEFINED CASE_INPUT)
  # One case: convert and print nothing; the parent reads the output file or the error.
  include(${MODULE})
  roomwell_debian_changelog(INPUT ${CASE_INPUT} OUTPUT ${CASE_OUTPUT} PACKAGE tavro-roomwell
                            VERSION ${CASE_VERSION} MAINTAINER "Jane Doe <jane@example.net>"
                            DATE_VARIABLE date)
  file(WRITE ${CASE_OUTPUT}.date "${date}")
  return()
endif()

foreach(required IN ITEMS MODULE WORK)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "-D${required}=... is required")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# run_case(<name> <version> <input> <expected>): expected is the whole output, or "ERROR:" and a
# text the error message must contain.
function(run_case name version input expected)
  set(in ${WORK}/${name}.md)
  set(out ${WORK}/${name}.changelog)
  file(WRITE ${in} "${input}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DMODULE=${MODULE} -DCASE_INPUT=${in} -DCASE_OUTPUT=${out}
                          -DCASE_VERSION=${version} -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
  # CMake wraps error messages; compare them on one line.
  string(REGEX REPLACE "[\n ]+" " " err "${err}")
  if(expected MATCHES "^ERROR:(.*)$")
    set(want "${CMAKE_MATCH_1}")
    string(FIND "${err}" "${want}" at)
    if(status EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "${name}: expected an error containing '${want}', got status ${status}: ${err}")
    endif()
  else()
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${name}: failed: ${err}")
    else()
      file(READ ${out} got)
      if(NOT got STREQUAL expected)
        message(SEND_ERROR "${name}: output differs.\n--- expected\n${expected}--- got\n${got}---")
      endif()
    endif()
  endif()
endfunction()

run_case(two_releases 0.2.0
"# Changelog

Preamble text, not copied.
  an indented preamble line
- a preamble dash

## 0.2.0 - 2027-02-28

- Keeps [brackets]; semicolons; @VAR@ and \${x} as written, and wraps a long item over several
  lines so that none is wider than eighty columns in the output.
- Second item.

## 0.1.0 - 2026-12-21
- First.
"
"tavro-roomwell (0.2.0) unstable; urgency=medium

  * Keeps [brackets]; semicolons; @VAR@ and \${x} as written, and wraps a long
    item over several lines so that none is wider than eighty columns in the
    output.
  * Second item.

 -- Jane Doe <jane@example.net>  Sun, 28 Feb 2027 00:00:00 +0000

tavro-roomwell (0.1.0) unstable; urgency=medium

  * First.

 -- Jane Doe <jane@example.net>  Mon, 21 Dec 2026 00:00:00 +0000
")

set(one_release "## 0.1.0 - 2026-12-21\n\n- First.\n")
run_case(version_mismatch 0.2.0 "${one_release}"
         "ERROR:the newest release is 0.1.0, but the project's version is 0.2.0")
run_case(no_heading 0.1.0 "# Changelog\n\nNothing yet.\n" "ERROR:no release heading")
run_case(bad_heading 0.1.0 "## 0.1.0 (2026-12-21)\n- First.\n" "ERROR::1: expected a heading")
run_case(sub_heading 0.1.0 "## 0.1.0 - 2026-12-21\n### Fixed\n- First.\n" "ERROR::2: expected an item")
run_case(not_a_date 0.1.0 "## 0.1.0 - 2026-02-30\n- First.\n" "ERROR:2026-02-30 is not a date")
run_case(month_13 0.1.0 "## 0.1.0 - 2026-13-01\n- First.\n" "ERROR:2026-13-01 is not a date")
run_case(oldest_first 0.1.0 "## 0.1.0 - 2026-12-21\n- B.\n\n## 0.2.0 - 2027-01-01\n- A.\n"
         "ERROR:0.2.0 is not older than 0.1.0 above it")
run_case(empty_release 0.2.0 "## 0.2.0 - 2027-01-01\n\n## 0.1.0 - 2026-12-21\n- A.\n"
         "ERROR:release 0.2.0 has no items")
run_case(stray_text 0.1.0 "## 0.1.0 - 2026-12-21\n- A.\n\nSome prose.\n" "ERROR:expected an item")
run_case(orphan_continuation 0.1.0 "## 0.1.0 - 2026-12-21\n- A.\n\n  more of what?\n"
         "ERROR:continues no item")

file(READ ${WORK}/two_releases.changelog.date date)
if(NOT date STREQUAL "2027-02-28")
  message(SEND_ERROR "the newest entry's date is '${date}', not 2027-02-28")
endif()
