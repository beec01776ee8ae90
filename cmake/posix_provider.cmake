# Sources of the POSIX sockets + OpenSSL provider of the platform operations.
set(WSBRIDGE_POSIX_PROVIDER_SOURCES
)
