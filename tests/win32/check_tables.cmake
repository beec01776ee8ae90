# Checks the built DLL's tables: exactly the functions the header declares and the .def lists,
# under plain names, and imports from system DLLs only.
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()

if(NOT dump MATCHES "file format pei-i386")
  message(FATAL_ERROR "${LIBRARY} is not a 32-bit PE")
endif()

# Exported names: the lines after "[Ordinal/Name Pointer] Table".
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[^\n]*\n)+)" table "${dump}")
# Square brackets would upset CMake's lists: drop them before splitting.
string(REGEX REPLACE "[][]" " " table "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "[0-9]+[ \t]+[^ \t\n]+" entries "${table}")
set(exported "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^[0-9]+[ \t]+" "" name "${entry}")
  list(APPEND exported ${name})
endforeach()
list(SORT exported)

include(${CMAKE_CURRENT_LIST_DIR}/../declared_functions.cmake)

file(STRINGS ${DEF_FILE} def_lines REGEX "^[ \t]+Ws[A-Za-z]+")
set(listed "")
foreach(line IN LISTS def_lines)
  string(STRIP "${line}" name)
  list(APPEND listed ${name})
endforeach()
list(SORT listed)

list(LENGTH declared declared_count)
if(NOT declared_count EQUAL 7)
  message(FATAL_ERROR "the header declares ${declared_count} functions: ${declared}")
endif()
if(NOT exported STREQUAL declared OR NOT listed STREQUAL declared)
  message(FATAL_ERROR "exports differ\n  DLL:    ${exported}\n  header: ${declared}\n  .def:   ${listed}")
endif()

# Imports: system DLLs only, never the compiler's runtime DLLs, and nothing of ntdll's: the
# loader's own calls that the DLL makes under Wine alone are looked up there at load
# (src/platform/win32_thread.cpp), so that on Windows it links documented functions only.
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
foreach(line IN LISTS imports)
  string(REGEX REPLACE "DLL Name: " "" dll "${line}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll MATCHES "^(kernel32|winhttp|msvcrt|user32|advapi32|ws2_32|secur32|crypt32|api-ms-win-[a-z0-9-]+)\\.dll$")
    message(FATAL_ERROR "the DLL imports ${dll}, which is not one of the system DLLs it may link")
  endif()
endforeach()
message(STATUS "exports: ${exported}; imports: ${imports}")
