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
# What lld needs to link GCC's runtimes as GNU ld does, made once per build folder:
#  - the start and end files that register an image's unwind tables with libgcc's unwinder (clang
#    takes them from the first -B folder): GCC's crtbegin.o, and in place of GCC's crtend.o one
#    that ends the tables where lld puts them (cmake/mingw-crtend.c);
#  - libstdc++ and libsupc++ of each thread model with the unwind tables of their COMDAT functions
#    kept (cmake/keep_comdat_unwind_tables.py), found before GCC's own (-L).
# Without them an exception thrown through libstdc++ ends the process.
set(wsb_runtime_dir ${CMAKE_BINARY_DIR}/mingw-runtime)
set(WSBRIDGE_MINGW_RUNTIME_FILES ${wsb_runtime_dir}/crtbegin.o ${wsb_runtime_dir}/crtend.o)
set(wsb_runtime_sources ${CMAKE_CURRENT_LIST_DIR}/mingw-crtend.c
  ${CMAKE_CURRENT_LIST_DIR}/keep_comdat_unwind_tables.py)
set(wsb_runtime_stale NO)
foreach(source IN LISTS wsb_runtime_sources)
  if(NOT EXISTS ${wsb_runtime_dir}/crtend.o OR ${source} IS_NEWER_THAN ${wsb_runtime_dir}/crtend.o)
    set(wsb_runtime_stale YES)
  endif()
endforeach()
if(wsb_runtime_stale)
  file(REMOVE_RECURSE ${wsb_runtime_dir})
  foreach(model posix win32)
    string(REGEX REPLACE "-posix$" "-${model}" model_dir "${wsb_gcc_dir}")
    file(MAKE_DIRECTORY ${wsb_runtime_dir}/${model})
    foreach(library libstdc++.a libsupc++.a)
      execute_process(COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/keep_comdat_unwind_tables.py
          ${model_dir}/${library} ${wsb_runtime_dir}/${model}/${library} RESULT_VARIABLE wsb_failed)
      if(wsb_failed)
        message(FATAL_ERROR "could not copy ${model_dir}/${library} with its unwind tables kept")
      endif()
    endforeach()
  endforeach()
  file(COPY_FILE ${wsb_gcc_dir}/crtbegin.o ${wsb_runtime_dir}/crtbegin.o)
  execute_process(COMMAND clang --target=${wsb_triple} -O2 -Wall -Werror -c mingw-crtend.c
      -o ${wsb_runtime_dir}/crtend.o
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR} RESULT_VARIABLE wsb_failed)
  if(wsb_failed)
    message(FATAL_ERROR "could not compile cmake/mingw-crtend.c")
  endif()
endif()
# The link: those files (-B, -L), GCC's libraries (-L), winpthreads, which the posix flavour's
# libstdc++ needs and clang links only for -pthread. CMake hands the compile flags to the link too,
# where clang would warn that they are unused.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -B${wsb_runtime_dir}/ -L${wsb_runtime_dir}/posix \
-L${wsb_gcc_dir} -pthread -Wno-unused-command-line-argument")
endforeach()
# Tests and tools run under Wine, in the build's own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
