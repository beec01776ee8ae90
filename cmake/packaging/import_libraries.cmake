# Makes the import libraries a host links against, from the built DLL (cmake -P, at build time):
#   Orvanel_WsBridge32.def          the exports with their stdcall decoration (WsConnect@16)
#   libOrvanel_WsBridge32.dll.a     MinGW's import library
#   Orvanel_WsBridge32.lib          MSVC's (lld-link and link.exe accept it)
# A stdcall caller refers to _WsConnect@16, while the DLL exports plain WsConnect: both import
# libraries are made with --kill-at, so the decorated symbol imports the undecorated name. The
# decorations are read from the symbol tables of the DLL's objects (what the compiler emitted; the
# linked image has none), and every name of the export list must have one.
#
# Variables: NM, DLLTOOL (binutils'), LLVM_DLLTOOL, DLL, OBJECTS (the DLL's objects that define the
# exports, separated by ;), EXPORTS_DEF (the plain export list), OUTPUT_DIR.
foreach(var NM DLLTOOL LLVM_DLLTOOL DLL OBJECTS EXPORTS_DEF OUTPUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "import_libraries.cmake: ${var} not set")
  endif()
endforeach()

execute_process(COMMAND ${NM} --defined-only ${OBJECTS} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on the DLL's objects")
endif()
file(STRINGS ${EXPORTS_DEF} def_lines)
get_filename_component(dll_name ${DLL} NAME)
set(decorated "LIBRARY ${dll_name}\nEXPORTS\n")
set(in_exports FALSE)
foreach(line IN LISTS def_lines)
  string(STRIP "${line}" name)
  if(name STREQUAL "EXPORTS")
    set(in_exports TRUE)
  elseif(in_exports AND name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    if(NOT symbols MATCHES " T _${name}@([0-9]+)\n")
      message(FATAL_ERROR "${DLL} has no stdcall symbol for ${name}")
    endif()
    string(APPEND decorated "    ${name}@${CMAKE_MATCH_1}\n")
  endif()
endforeach()

file(MAKE_DIRECTORY ${OUTPUT_DIR})
set(def ${OUTPUT_DIR}/Orvanel_WsBridge32.def)
file(WRITE ${def}.new "${decorated}")
file(COPY_FILE ${def}.new ${def} ONLY_IF_DIFFERENT)
file(REMOVE ${def}.new)

# Run in the output folder with bare file names: dlltool names the archive's members and symbols
# after the output path, which would put the build folder into the shipped library.
foreach(step
    "${DLLTOOL};--kill-at;--input-def;Orvanel_WsBridge32.def;--dllname;${dll_name};--output-lib;libOrvanel_WsBridge32.dll.a"
    "${LLVM_DLLTOOL};-m;i386;-k;-d;Orvanel_WsBridge32.def;-D;${dll_name};-l;Orvanel_WsBridge32.lib")
  execute_process(COMMAND ${step} WORKING_DIRECTORY ${OUTPUT_DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${step}")
  endif()
endforeach()
