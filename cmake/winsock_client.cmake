# Sources of the DLL's own WebSocket client: the protocol code shared with the Linux client
# (HTTP head, upgrade, frames, close rules, keep-alive, proxy tunnel) and the Winsock transport
# and system cryptography under it.
set(_wsbridge_client_dir "${CMAKE_CURRENT_LIST_DIR}/../src/platform")
set(WSBRIDGE_WINSOCK_CLIENT_SOURCES
  ${_wsbridge_client_dir}/linux_client/posix_provider.cpp
  ${_wsbridge_client_dir}/linux_client/posix_provider_frames.cpp
  ${_wsbridge_client_dir}/linux_client/posix_provider_handles.cpp
  ${_wsbridge_client_dir}/linux_client/posix_provider_http.cpp
  ${_wsbridge_client_dir}/linux_client/posix_provider_proxy.cpp
  ${_wsbridge_client_dir}/linux_client/posix_provider_websocket.cpp
  ${_wsbridge_client_dir}/winsock_client/schannel_tls.cpp
  ${_wsbridge_client_dir}/winsock_client/schannel_verify.cpp
  ${_wsbridge_client_dir}/winsock_client/winsock_crypto.cpp
  ${_wsbridge_client_dir}/winsock_client/winsock_proxy.cpp
  ${_wsbridge_client_dir}/winsock_client/winsock_transport.cpp
)
unset(_wsbridge_client_dir)
