# project(VERSION) is the one place the version is written; the header, which hosts compile
# against without CMake, states it too and must agree, or the build stops here.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/orvanel_wsbridge32.h _wsbridge_version_lines
  REGEX "^#define WSBRIDGE_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
set(_wsbridge_header_version "")
foreach(_part MAJOR MINOR PATCH)
  string(REGEX MATCH "#define WSBRIDGE_VERSION_${_part} ([0-9]+)" _found "${_wsbridge_version_lines}")
  list(APPEND _wsbridge_header_version "${CMAKE_MATCH_1}")
endforeach()
string(REGEX MATCH "#define WSBRIDGE_VERSION_STRING \"([^\"]*)\"" _found "${_wsbridge_version_lines}")
list(JOIN _wsbridge_header_version "." _wsbridge_header_numbers)
if(NOT _wsbridge_header_numbers STREQUAL PROJECT_VERSION OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/orvanel_wsbridge32.h says version ${_wsbridge_header_numbers} "
    "(\"${CMAKE_MATCH_1}\"), project(VERSION) says ${PROJECT_VERSION}: make them agree")
endif()
unset(_wsbridge_version_lines)
unset(_wsbridge_header_version)
unset(_wsbridge_header_numbers)
unset(_found)
