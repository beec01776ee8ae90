# The DLL's copy of libgcc's unwinder, with the semaphore of its frame-registry lock taken from
# src/platform/win32_unwinder_lock.cpp instead of the kernel: the toolchain's own makes one
# semaphore at every load and never closes it, so each load/unload cycle left a handle in the host.
#
# Sets WSBRIDGE_UNWINDER_SOURCES: the object and the source to add to the DLL. Being on the link
# line as an object, the copy defines every symbol of the archive's unwind-dw2-fde.o, which is then
# never pulled in.

# The archive the DLL's link uses: the win32 thread model's, as for the rest of the DLL.
# The toolchain file names the posix model's GCC folder; the win32 model's sits beside it.
string(REGEX REPLACE "-posix$" "-win32" wsb_win32_gcc_dir "${WSBRIDGE_MINGW_GCC_DIR}")
set(wsb_libgcc_eh ${wsb_win32_gcc_dir}/libgcc_eh.a)
if(NOT EXISTS "${wsb_libgcc_eh}")
  message(FATAL_ERROR "the win32 thread model's libgcc_eh.a was not found (looked for '${wsb_libgcc_eh}')")
endif()

set(wsb_unwinder_object ${CMAKE_BINARY_DIR}/unwinder/unwind-dw2-fde.o)
add_custom_command(
  OUTPUT ${wsb_unwinder_object}
  COMMAND ${CMAKE_COMMAND} -DAR=${CMAKE_AR} -DOBJCOPY=${CMAKE_OBJCOPY} -DNM=${CMAKE_NM}
    -DARCHIVE=${wsb_libgcc_eh} -DOUTPUT=${wsb_unwinder_object}
    -P ${CMAKE_SOURCE_DIR}/cmake/redirect_unwinder_lock.cmake
  DEPENDS ${wsb_libgcc_eh} ${CMAKE_SOURCE_DIR}/cmake/redirect_unwinder_lock.cmake
  COMMENT "Pointing the unwinder's registry lock at the DLL's own semaphore"
  VERBATIM)

set(WSBRIDGE_UNWINDER_SOURCES ${wsb_unwinder_object} ${CMAKE_SOURCE_DIR}/src/platform/win32_unwinder_lock.cpp)
