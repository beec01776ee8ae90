# Cross-compiles for 32-bit Windows: clang for the MinGW target, linked by lld, against the C and C++
# runtimes of Debian's mingw-w64 GCC (posix thread flavour; cmake/win32-thread-model switches the
# DLL's own code to the win32 one). clang writes CodeView next to DWARF and lld turns it into a full
# PDB (lines, types, locals) for Windows debuggers; the DWARF stays for gdb.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(wsb_triple i686-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${wsb_triple})
set(CMAKE_CXX_COMPILER_TARGET ${wsb_triple})
set(CMAKE_RC_COMPILER ${wsb_triple}-windres)
foreach(tool AR RANLIB NM OBJCOPY OBJDUMP STRIP)
  string(TOLOWER ${tool} program)
  set(CMAKE_${tool} /usr/bin/${wsb_triple}-${program} CACHE FILEPATH "")
endforeach()
set(CMAKE_FIND_ROOT_PATH /usr/${wsb_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# GCC's folder of the posix flavour (Debian keeps libstdc++'s headers there, where clang does not
# look for them).
execute_process(COMMAND ${wsb_triple}-g++-posix -print-libgcc-file-name
  OUTPUT_VARIABLE wsb_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE wsb_failed)
get_filename_component(wsb_gcc_dir "${wsb_libgcc}" DIRECTORY)
if(wsb_failed OR NOT EXISTS "${wsb_gcc_dir}/include/c++/${wsb_triple}/bits/c++config.h")
  message(FATAL_ERROR "mingw-w64's g++ (posix thread model) was not found: ${wsb_triple}-g++-posix")
endif()
set(WSBRIDGE_MINGW_GCC_DIR ${wsb_gcc_dir})
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${wsb_gcc_dir}/include/c++ \
-isystem ${wsb_gcc_dir}/include/c++/${wsb_triple} -isystem ${wsb_gcc_dir}/include/c++/backward")
# DWARF for gdb and CodeView for Windows debuggers, both from one compile.
set(CMAKE_C_FLAGS_INIT "-gdwarf -gcodeview")
string(APPEND CMAKE_CXX_FLAGS_INIT " -gdwarf -gcodeview")
# The posix flavour's libstdc++ needs winpthreads, which clang links only for -pthread. CMake hands
# the compile flags to the link too, where clang would warn that they are unused.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT
    "-fuse-ld=lld -L${wsb_gcc_dir} -pthread -Wno-unused-command-line-argument")
endforeach()
# Tests and tools run under Wine, in the build's own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
