# What a host developer gets: the install tree (cmake --install), which is also the bundle CPack
# packs (ZIP for Windows, TGZ and a Debian package for Linux).
#
#   Windows: bin/ (DLL, wsbridge-cat.exe), include/, lib/ (MSVC .lib, MinGW .dll.a, .def)
#   Linux:   bin/wsbridge-cat, include/, lib/ (the versioned .so and its links, pkgconfig/,
#            cmake/OrvanelWsBridge32/ exporting OrvanelWsBridge32::OrvanelWsBridge32)
#   both:    README.md, LICENSE and SHA256SUMS at the top, in a bundle; under share/doc in a
#            system tree (/usr, /usr/local: the Debian package), which gets no SHA256SUMS.
#
# The shipped binaries are stripped; their debug information stays in the build tree
# (symbols/*.debug, linked to each binary with a .gnu_debuglink), and scripts/package puts it
# into dist/ beside the bundles.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(WSBRIDGE_SYMBOLS_DIR ${CMAKE_BINARY_DIR}/symbols)
set(WSBRIDGE_DOC_NAME orvanel-wsbridge32)

# Installs target's file (named file_name) to destination, stripped, its debug information split
# off at build time into symbols/<file_name>.debug.
function(wsbridge_install_stripped target file_name destination)
  set(debug_file ${WSBRIDGE_SYMBOLS_DIR}/${file_name}.debug)
  add_custom_command(OUTPUT ${debug_file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${WSBRIDGE_SYMBOLS_DIR}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
    DEPENDS ${target}
    VERBATIM)
  add_custom_target(${target}_symbols ALL DEPENDS ${debug_file})
  # objcopy stamps a PE file it rewrites with the time unless SOURCE_DATE_EPOCH says otherwise:
  # the build's own time keeps every install of one build identical.
  install(CODE "
    set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${file_name}\")
    file(TIMESTAMP \"$<TARGET_FILE:${target}>\" built %s UTC)
    execute_process(COMMAND \"${CMAKE_COMMAND}\" -E env SOURCE_DATE_EPOCH=\${built}
      \"${CMAKE_OBJCOPY}\" --strip-all
      \"--add-gnu-debuglink=${debug_file}\" \"\${installed}\" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"could not strip \${installed}\")
    endif()")
endfunction()

if(WIN32)
  # The import libraries and the decorated .def, made from the DLL after each link.
  find_program(WSBRIDGE_DLLTOOL NAMES ${_CMAKE_TOOLCHAIN_PREFIX}dlltool i686-w64-mingw32-dlltool REQUIRED)
  find_program(WSBRIDGE_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
  set(WSBRIDGE_IMPORT_DIR ${CMAKE_BINARY_DIR}/import)
  add_custom_command(TARGET Orvanel_WsBridge32 POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDLLTOOL=${WSBRIDGE_DLLTOOL}
      -DLLVM_DLLTOOL=${WSBRIDGE_LLVM_DLLTOOL} -DDLL=$<TARGET_FILE:Orvanel_WsBridge32>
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
  configure_file(${CMAKE_SOURCE_DIR}/cmake/packaging/OrvanelWsBridge32.pc.in
    ${CMAKE_BINARY_DIR}/packaging/OrvanelWsBridge32.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/OrvanelWsBridge32.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  string(TOLOWER "linux-${CMAKE_SYSTEM_PROCESSOR}" WSBRIDGE_BUNDLE_PLATFORM)
endif()

install(FILES ${CMAKE_SOURCE_DIR}/include/orvanel_wsbridge32.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# README, LICENSE and the checksums: run last, once every other file is in place.
install(CODE "
  # file(INSTALL) adds DESTDIR itself; the checksums are written below it.
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?/?$\")
    set(docs \"\${CMAKE_INSTALL_PREFIX}/share/doc/${WSBRIDGE_DOC_NAME}\")
    file(INSTALL \"${CMAKE_SOURCE_DIR}/README.md\" DESTINATION \"\${docs}\")
    file(INSTALL \"${CMAKE_SOURCE_DIR}/LICENSE\" DESTINATION \"\${docs}\" RENAME copyright)
  else()
    file(INSTALL \"${CMAKE_SOURCE_DIR}/README.md\" \"${CMAKE_SOURCE_DIR}/LICENSE\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/packaging/write_checksums.cmake\")
    wsbridge_write_checksums(\"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  endif()")

set(CPACK_PACKAGE_NAME Orvanel_WsBridge32)
set(CPACK_PACKAGE_VENDOR "The Orvanel_WsBridge32 authors")
set(CPACK_PACKAGE_CONTACT "The Orvanel_WsBridge32 authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebSocket client for host applications, behind seven plain functions")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Orvanel_WsBridge32-${PROJECT_VERSION}-${WSBRIDGE_BUNDLE_PLATFORM})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES OFF)  # stripped above, with the debug link kept
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR "TGZ;DEB")
endif()
set(CPACK_DEBIAN_PACKAGE_NAME orvanel-wsbridge32)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
