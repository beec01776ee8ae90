# Every binary is built as Debian builds its own (dpkg-buildflags with hardening=+all): the library
# parses whatever a server sends. tests/package/hardening_check.py checks the built binaries for each
# of these, so that a build that loses one fails.
#
#   both flavours: stack protector (strong) and _FORTIFY_SOURCE=2 (optimised builds only: the
#                  headers' checks need the optimiser, and the sanitizers bring their own);
#   Linux:         RELRO with BIND_NOW (the whole GOT read-only once loaded), PIE programs;
#   Windows:       ASLR and NX (lld's defaults), and the no-SEH mark: nothing in the images
#                  registers a structured exception handler (i686 MinGW unwinds C++ with DWARF),
#                  and SafeSEH cannot be had, as GCC's runtimes that are linked in carry no
#                  SafeSEH table. The stack protector and the fortified functions there are
#                  libssp's (__stack_chk_guard, __memcpy_chk), linked in statically.
# What Microsoft's BinSkim checks beyond these, and why this toolchain cannot give it:
# docs/internals/packaging.md.
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
if(NOT WSBRIDGE_SANITIZE)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
if(WIN32)
  # The flag on the link line too: it is what makes clang link libssp (statically, with -static).
  add_link_options(-fstack-protector-strong -Wl,--no-seh)
else()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
endif()
