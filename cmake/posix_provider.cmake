# Sources of the POSIX sockets + OpenSSL provider of the platform operations. Absolute paths, so
# the list works from any directory that includes this file (the library and provider_tests).
set(_wsbridge_provider_dir "${CMAKE_CURRENT_LIST_DIR}/../src/platform/linux_client")
set(WSBRIDGE_POSIX_PROVIDER_SOURCES
  ${_wsbridge_provider_dir}/posix_provider.cpp
  ${_wsbridge_provider_dir}/posix_provider_crypto.cpp
  ${_wsbridge_provider_dir}/posix_provider_frames.cpp
  ${_wsbridge_provider_dir}/posix_provider_handles.cpp
  ${_wsbridge_provider_dir}/posix_provider_http.cpp
  ${_wsbridge_provider_dir}/posix_provider_proxy.cpp
  ${_wsbridge_provider_dir}/posix_provider_socket.cpp
  ${_wsbridge_provider_dir}/posix_provider_websocket.cpp
)
unset(_wsbridge_provider_dir)
