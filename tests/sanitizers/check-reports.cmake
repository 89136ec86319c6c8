# The sanitized programs write their reports into one directory (log_path).
# With -DCLEAR=ON this empties it before the tests; otherwise it fails when
# any report is there, and prints them: a report then fails the run even where
# a test looked at neither the status nor standard error.
# Usage: cmake -DREPORTS=DIR [-DCLEAR=ON] -P check-reports.cmake
if(CLEAR)
  file(REMOVE_RECURSE "${REPORTS}")
  file(MAKE_DIRECTORY "${REPORTS}")
  return()
endif()
file(GLOB reports "${REPORTS}/*")
if(NOT reports)
  return()
endif()
foreach(report IN LISTS reports)
  file(READ "${report}" text)
  message("--- ${report}\n${text}")
endforeach()
list(LENGTH reports count)
message(FATAL_ERROR "${count} sanitizer report(s) during the tests")
