# Writes the Windows user guide GUIDE: the frame FRAME, in which each line
#   .\" from the man page: SECTION
# is replaced by the body of that section of the man page MAN_PAGE (from its
# .SH line to the next), rendered with groff as plain text. What the guide
# shares with the man page is written once, there. The guide is plain ASCII
# (no bold, no underlining, no overstrike) with CR LF line ends; any other
# byte, a section the man page lacks, or a groff warning fails the build.
#   cmake -DMAN_PAGE=docs/restock.1 -DFRAME=docs/guide.roff -DVERSION=1.0.0
#         -DGUIDE=restock.txt -P user-guide.cmake
cmake_minimum_required(VERSION 3.22)
find_program(GROFF_PROGRAM groff)
if(NOT GROFF_PROGRAM)
  message(FATAL_ERROR "groff is needed to write the user guide (Debian: groff-base)")
endif()
file(READ ${MAN_PAGE} man_page)
file(READ ${FRAME} guide)

# The sections are found as text, not as CMake lists, since roff is full of
# semicolons.
set(marker_pattern "\n\\.\\\\\" from the man page: ([A-Z ]+)\n")
string(REGEX MATCHALL "${marker_pattern}" markers "${guide}")
if(markers STREQUAL "")
  message(FATAL_ERROR "${FRAME} takes no section of the man page")
endif()
foreach(marker IN LISTS markers)
  string(REGEX REPLACE "${marker_pattern}" "\\1" section "${marker}")
  set(heading "\n.SH ${section}\n")
  string(FIND "${man_page}" "${heading}" start)
  if(start EQUAL -1)
    set(heading "\n.SH \"${section}\"\n")
    string(FIND "${man_page}" "${heading}" start)
  endif()
  if(start EQUAL -1)
    message(FATAL_ERROR "${MAN_PAGE} has no section ${section} for the user guide")
  endif()
  string(LENGTH "${heading}" heading_length)
  math(EXPR start "${start} + ${heading_length}")
  string(SUBSTRING "${man_page}" ${start} -1 body)
  string(FIND "${body}" "\n.SH " end)
  if(NOT end EQUAL -1)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${body}" 0 ${end} body)
  endif()
  string(REPLACE "${marker}" "\n${body}" guide "${guide}")
endforeach()
string(REPLACE "@VERSION@" "${VERSION}" guide "${guide}")

set(source ${GUIDE}.roff)
file(WRITE ${source} "${guide}")
execute_process(
  COMMAND ${GROFF_PROGRAM} -man -Tascii -P-c -P-b -P-u ${source}
  OUTPUT_VARIABLE text
  RESULT_VARIABLE status
  ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff could not render the user guide ${source}: ${warnings}")
endif()
# The blank lines that a man page's header and footer leave are dropped,
# and so are blanks at the ends of lines.
string(REGEX REPLACE "[ \t]+\n" "\n" text "${text}")
string(REGEX REPLACE "^\n+" "" text "${text}")
string(REGEX REPLACE "\n\n+$" "\n" text "${text}")
string(REGEX MATCH "[^\n -~]" stray "${text}")
if(NOT stray STREQUAL "")
  message(FATAL_ERROR "the user guide holds a byte that is not plain ASCII text")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${GUIDE} "${text}")
