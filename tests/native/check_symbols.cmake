# Checks the shared library's dynamic symbol table: the seven functions the header declares, and
# nothing else of the library's own.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [TDBRW] [^\n]+" entries "${dump}")
set(exported "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^[0-9a-f]+ [TDBRW] " "" name "${entry}")
  list(APPEND exported ${name})
endforeach()
list(SORT exported)

include(${CMAKE_CURRENT_LIST_DIR}/../declared_functions.cmake)

if(NOT exported STREQUAL declared)
  message(FATAL_ERROR "exported symbols differ\n  library: ${exported}\n  header:  ${declared}")
endif()
message(STATUS "exports: ${exported}")
