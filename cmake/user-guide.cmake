# Writes the Windows user guide GUIDE from the man page MAN_PAGE: the same
# text, rendered as plain ASCII (no bold, no underlining) with CR LF line
# ends, so that the guide cannot say other than the man page.
#   cmake -DMAN_PAGE=docs/restock.1 -DGUIDE=restock.txt -P user-guide.cmake
find_program(GROFF_PROGRAM groff)
if(NOT GROFF_PROGRAM)
  message(FATAL_ERROR "groff is needed to write the user guide from the man page (Debian: groff-base)")
endif()
execute_process(
  COMMAND ${GROFF_PROGRAM} -man -Tascii -P-c -P-b -P-u ${MAN_PAGE}
  OUTPUT_VARIABLE text
  RESULT_VARIABLE status
  ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff could not render ${MAN_PAGE}: ${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${GUIDE} "${text}")
