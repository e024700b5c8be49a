# SPDX-License-Identifier: MIT
# Runs doxygen on DOXYFILE and fails, listing every warning from LOG, when it
# warns.  Paths are shown relative to SOURCE.
file(REMOVE "${LOG}")
execute_process(COMMAND "${DOXYGEN}" "${DOXYFILE}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(warnings "")
if(EXISTS "${LOG}")
  file(READ "${LOG}" warnings)
  string(REPLACE "${SOURCE}" "" warnings "${warnings}")
  string(STRIP "${warnings}" warnings)
endif()
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
  string(REGEX MATCHALL "(^|\n)[^ \n][^\n]*: (warning|error): " _each "${warnings}")
  list(LENGTH _each n)
  # NOTICE prints the lines as they are (no re-wrapping), one per warning.
  message(NOTICE "\nThe API reference has ${n} warning(s), each at a public header's line:\n\n"
    "${warnings}\n${err}\n"
    "A public declaration needs a comment above it (a struct member: after it, on its line);\n"
    "docs/doxygen-filter.pl says how the headers' comments become the reference.\n")
  message(FATAL_ERROR "docs: ${n} warning(s)")
endif()
# Every entry point the C header exports has its entry in the reference (a
# declaration the preprocessor hid from Doxygen would have none).
file(READ "${SOURCE}deriv/kvt_deriv.h" header)
string(REGEX MATCHALL "KVT_DERIV_API[^;(]*[ *](kvt_[a-z0-9_]+)[ \t]*\\(" decls "${header}")
file(READ "${HTML}/globals_func.html" index)
set(absent "")
set(count 0)
foreach(decl IN LISTS decls)
  string(REGEX REPLACE ".*[ *](kvt_[a-z0-9_]+)[ \t]*\\($" "\\1" name "${decl}")
  math(EXPR count "${count} + 1")
  string(FIND "${index}" ">${name}()" at)
  if(at EQUAL -1)
    list(APPEND absent ${name})
  endif()
endforeach()
if(absent)
  message(FATAL_ERROR "docs: exported but not in the reference: ${absent}")
endif()
message(STATUS "API reference written without warnings; all ${count} exported functions are in it")
