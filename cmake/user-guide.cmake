# Writes the Windows user guide GUIDE from the man page MAN_PAGE, rendered
# with its register W set, which gives the Windows text: what the two share
# is written once. The guide is plain ASCII (no bold, no underlining, no
# overstrike) with CR LF line ends; any other byte fails the build.
#   cmake -DMAN_PAGE=docs/restock.1 -DGUIDE=restock.txt -P user-guide.cmake
find_program(GROFF_PROGRAM groff)
if(NOT GROFF_PROGRAM)
  message(FATAL_ERROR "groff is needed to write the user guide from the man page (Debian: groff-base)")
endif()
execute_process(
  COMMAND ${GROFF_PROGRAM} -man -rW1 -Tascii -P-c -P-b -P-u ${MAN_PAGE}
  OUTPUT_VARIABLE text
  RESULT_VARIABLE status
  ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff could not render ${MAN_PAGE}: ${warnings}")
endif()
string(REGEX MATCH "[^\n -~]" stray "${text}")
if(NOT stray STREQUAL "")
  message(FATAL_ERROR "the user guide rendered from ${MAN_PAGE} holds a byte that is not plain ASCII text")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${GUIDE} "${text}")
