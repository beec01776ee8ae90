# What a host developer gets: the install tree (cmake --install), which is also what the bundles
# and the Debian packages hold (cmake/packaging/release_artifacts.sh packs it; scripts/package).
#
#   Windows: bin/ (DLL, wsbridge-cat.exe), include/, lib/ (MSVC .lib, MinGW .dll.a, .def)
#   Linux:   bin/wsbridge-cat, include/, lib/<multiarch>/ (the versioned .so and its links,
#            pkgconfig/, cmake/OrvanelWsBridge32/ exporting OrvanelWsBridge32::OrvanelWsBridge32),
#            share/man/man1/wsbridge-cat.1
#   both:    README.md (the bundle's own), CHANGELOG.md, LICENSE, examples/ and SHA256SUMS at the
#            top, in a bundle; under share/doc in a system tree (/usr, /usr/local), which gets no
#            SHA256SUMS.
#
# The shipped binaries are stripped; their debug information stays in the build tree
# (symbols/*.debug, linked to each binary with a .gnu_debuglink), and scripts/package puts it
# into dist/ beside the bundles.
include(CMakePackageConfigHelpers)

set(WSBRIDGE_SYMBOLS_DIR ${CMAKE_BINARY_DIR}/symbols)
set(WSBRIDGE_DOC_NAME orvanel-wsbridge32)
set(WSBRIDGE_SUMMARY "WebSocket client for host applications, behind seven plain functions")

# Installs target's file (named file_name) to destination, stripped, its debug information split
# off at build time into symbols/<file_name>.debug; on Windows its PDB (wsbridge_link_pdb) is
# copied there too, under the name its CodeView record gives.
function(wsbridge_install_stripped target file_name destination)
  set(debug_file ${WSBRIDGE_SYMBOLS_DIR}/${file_name}.debug)
  set(pdb_copy)
  # The compilers' version strings too, as Debian strips its own (lintian's unneeded-section).
  set(strip_comment --remove-section=.comment)
  if(WIN32)
    set(strip_comment)
    get_filename_component(pdb_name ${file_name} NAME_WLE)
    set(pdb_copy COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE_DIR:${target}>/${pdb_name}.pdb
      ${WSBRIDGE_SYMBOLS_DIR}/${pdb_name}.pdb)
  endif()
  add_custom_command(OUTPUT ${debug_file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${WSBRIDGE_SYMBOLS_DIR}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
      ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
    ${pdb_copy}
    DEPENDS ${target}
    VERBATIM)
  add_custom_target(${target}_symbols ALL DEPENDS ${debug_file})
  # objcopy stamps a PE file it writes (the .debug file here, the stripped binary below) with the
  # time unless SOURCE_DATE_EPOCH says otherwise: 0, as the link wrote it (--no-insert-timestamp),
  # so that every build and install of one commit is the same, whenever the build ran (the stripped
  # binary's .gnu_debuglink holds the .debug file's CRC, and its PE checksum follows).
  install(CODE "
    set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${file_name}\")
    execute_process(COMMAND \"${CMAKE_COMMAND}\" -E env SOURCE_DATE_EPOCH=0
      \"${CMAKE_OBJCOPY}\" --strip-all ${strip_comment}
      \"--add-gnu-debuglink=${debug_file}\" \"\${installed}\" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"could not strip \${installed}\")
    endif()")
endfunction()

if(WIN32)
  # The import libraries and the decorated .def, made after each link of the DLL.
  find_program(WSBRIDGE_DLLTOOL NAMES ${_CMAKE_TOOLCHAIN_PREFIX}dlltool i686-w64-mingw32-dlltool REQUIRED)
  find_program(WSBRIDGE_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
  set(WSBRIDGE_IMPORT_DIR ${CMAKE_BINARY_DIR}/import)
  add_custom_command(TARGET Orvanel_WsBridge32 POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDLLTOOL=${WSBRIDGE_DLLTOOL}
      -DLLVM_DLLTOOL=${WSBRIDGE_LLVM_DLLTOOL} -DDLL=$<TARGET_FILE:Orvanel_WsBridge32>
      "-DOBJECTS=$<TARGET_OBJECTS:wsbridge_core>"
      -DEXPORTS_DEF=${CMAKE_SOURCE_DIR}/src/exports/Orvanel_WsBridge32.def
      -DOUTPUT_DIR=${WSBRIDGE_IMPORT_DIR}
      -P ${CMAKE_SOURCE_DIR}/cmake/packaging/import_libraries.cmake
    VERBATIM)

  install(FILES $<TARGET_FILE:Orvanel_WsBridge32> DESTINATION ${CMAKE_INSTALL_BINDIR})
  wsbridge_install_stripped(Orvanel_WsBridge32 Orvanel_WsBridge32.dll ${CMAKE_INSTALL_BINDIR})
  install(FILES ${WSBRIDGE_IMPORT_DIR}/Orvanel_WsBridge32.lib
                ${WSBRIDGE_IMPORT_DIR}/libOrvanel_WsBridge32.dll.a
                ${WSBRIDGE_IMPORT_DIR}/Orvanel_WsBridge32.def
          DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES $<TARGET_FILE:wsbridge-cat> DESTINATION ${CMAKE_INSTALL_BINDIR})
  wsbridge_install_stripped(wsbridge-cat wsbridge-cat${CMAKE_EXECUTABLE_SUFFIX} ${CMAKE_INSTALL_BINDIR})
  set(WSBRIDGE_BUNDLE_PLATFORM win32)
  set(WSBRIDGE_BUNDLE_PLATFORM_KIND win32)
else()
  set_target_properties(Orvanel_WsBridge32 PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} EXPORT_NAME OrvanelWsBridge32)
  target_include_directories(Orvanel_WsBridge32 INTERFACE
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS Orvanel_WsBridge32 EXPORT OrvanelWsBridge32Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  wsbridge_install_stripped(Orvanel_WsBridge32 libOrvanel_WsBridge32.so.${PROJECT_VERSION}
    ${CMAKE_INSTALL_LIBDIR})
  install(TARGETS wsbridge-cat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  wsbridge_install_stripped(wsbridge-cat wsbridge-cat${CMAKE_EXECUTABLE_SUFFIX} ${CMAKE_INSTALL_BINDIR})

  set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/OrvanelWsBridge32)
  install(EXPORT OrvanelWsBridge32Targets NAMESPACE OrvanelWsBridge32:: DESTINATION ${config_dir})
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/packaging/OrvanelWsBridge32Config.cmake.in
    ${CMAKE_BINARY_DIR}/packaging/OrvanelWsBridge32Config.cmake INSTALL_DESTINATION ${config_dir})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/OrvanelWsBridge32ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/OrvanelWsBridge32Config.cmake
                ${CMAKE_BINARY_DIR}/packaging/OrvanelWsBridge32ConfigVersion.cmake
          DESTINATION ${config_dir})
  # The .pc: in a bundle it finds the tree relative to itself, wherever it is unpacked; in a system
  # tree it names the directories as they are, so that pkg-config can drop the system's own.
  set(WSBRIDGE_PC_DESCRIPTION "${WSBRIDGE_SUMMARY}")
  string(REGEX REPLACE "[^/]+" ".." pc_up "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  set(WSBRIDGE_PC_PREFIX "\${pcfiledir}/${pc_up}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/packaging/OrvanelWsBridge32.pc.in
    ${CMAKE_BINARY_DIR}/packaging/bundle/OrvanelWsBridge32.pc @ONLY)
  set(WSBRIDGE_PC_PREFIX "@WSBRIDGE_INSTALL_PREFIX@")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/packaging/OrvanelWsBridge32.pc.in
    ${CMAKE_BINARY_DIR}/packaging/system/OrvanelWsBridge32.pc.in @ONLY)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?/?$\")
      string(REGEX REPLACE \"/$\" \"\" WSBRIDGE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
      configure_file(\"${CMAKE_BINARY_DIR}/packaging/system/OrvanelWsBridge32.pc.in\"
        \"${CMAKE_BINARY_DIR}/packaging/system/OrvanelWsBridge32.pc\" @ONLY)
      set(pc \"${CMAKE_BINARY_DIR}/packaging/system/OrvanelWsBridge32.pc\")
    else()
      set(pc \"${CMAKE_BINARY_DIR}/packaging/bundle/OrvanelWsBridge32.pc\")
    endif()
    file(INSTALL \"\${pc}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")")
  install(FILES ${CMAKE_SOURCE_DIR}/tools/wsbridge-cat.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  string(TOLOWER "linux-${CMAKE_SYSTEM_PROCESSOR}" WSBRIDGE_BUNDLE_PLATFORM)
  set(WSBRIDGE_BUNDLE_PLATFORM_KIND linux)
endif()

install(FILES ${CMAKE_SOURCE_DIR}/include/orvanel_wsbridge32.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# README, CHANGELOG, LICENSE, the examples and the checksums: run last, once every other file is
# in place. The bundle's README is written for its user (cmake/packaging/README-<platform>.md), the
# system tree's too (on Linux README-linux-package.md; below).
set(WSBRIDGE_SYSTEM_README ${CMAKE_BINARY_DIR}/packaging/README.md)
if(NOT WIN32)
  set(WSBRIDGE_SYSTEM_README ${CMAKE_BINARY_DIR}/packaging/README-system.md)
endif()
install(CODE "
  # file(INSTALL) adds DESTDIR itself; the checksums are written below it.
  set(readme \"${CMAKE_BINARY_DIR}/packaging/README.md\")
  # The examples' sources only: never what a build of them may have left beside them.
  set(examples FILES_MATCHING PATTERN *.md PATTERN *.c PATTERN *.py PATTERN *.pas PATTERN *.cs)
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?/?$\")
    set(docs \"\${CMAKE_INSTALL_PREFIX}/share/doc/${WSBRIDGE_DOC_NAME}\")
    file(INSTALL \"${WSBRIDGE_SYSTEM_README}\" DESTINATION \"\${docs}\" RENAME README.md)
    file(INSTALL \"${CMAKE_SOURCE_DIR}/CHANGELOG.md\" DESTINATION \"\${docs}\")
    file(INSTALL \"${CMAKE_SOURCE_DIR}/LICENSE\" DESTINATION \"\${docs}\" RENAME copyright)
    file(INSTALL \"${CMAKE_SOURCE_DIR}/examples\" DESTINATION \"\${docs}\" \${examples})
  else()
    file(INSTALL \"\${readme}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}\" RENAME README.md)
    file(INSTALL \"${CMAKE_SOURCE_DIR}/CHANGELOG.md\" \"${CMAKE_SOURCE_DIR}/LICENSE\"
                 DESTINATION \"\${CMAKE_INSTALL_PREFIX}\")
    file(INSTALL \"${CMAKE_SOURCE_DIR}/examples\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}\" \${examples})
    include(\"${CMAKE_SOURCE_DIR}/cmake/packaging/write_checksums.cmake\")
    wsbridge_write_checksums(\"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  endif()")

# The READMEs: each written for its user, with the reference sections of the project's README. The
# bundle's (cmake/packaging/README-<platform>.md), and on Linux the one of a system tree, which the
# -dev package carries (README-linux-package.md: the files where the packages put them).
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
set(readmes README-${WSBRIDGE_BUNDLE_PLATFORM_KIND}.md README.md)
if(NOT WIN32)
  list(APPEND readmes README-linux-package.md README-system.md)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README.md
  ${CMAKE_SOURCE_DIR}/cmake/packaging/release_files.py)
while(readmes)
  list(POP_FRONT readmes template output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/packaging/${template})
  execute_process(COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/cmake/packaging/release_files.py bundle-readme
      ${CMAKE_SOURCE_DIR}/cmake/packaging/${template} ${CMAKE_SOURCE_DIR}/README.md ${PROJECT_VERSION}
      ${PROJECT_VERSION_MAJOR} ${CMAKE_INSTALL_LIBDIR} ${CMAKE_BINARY_DIR}/packaging/${output}
    RESULT_VARIABLE readme_status)
  if(NOT readme_status EQUAL 0)
    message(FATAL_ERROR "could not write packaging/${output} from cmake/packaging/${template}")
  endif()
endwhile()

# What cmake/packaging/release_artifacts.sh needs to know about this build.
set(WSBRIDGE_BUNDLE_NAME Orvanel_WsBridge32-${PROJECT_VERSION}-${WSBRIDGE_BUNDLE_PLATFORM})
configure_file(${CMAKE_SOURCE_DIR}/cmake/packaging/release.env.in
  ${CMAKE_BINARY_DIR}/packaging/release.env @ONLY)
