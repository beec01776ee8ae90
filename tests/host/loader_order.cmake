# wsb_order_loader(TARGET): the test program's dlopen and dlclose go through
# tests/host/loader_order.cpp, which shows ThreadSanitizer the order the loader gives them. The
# two names are exported so that the library's own dlclose finds them first.
function(wsb_order_loader target)
  if(NOT WIN32)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/host/loader_order.cpp)
    target_link_options(${target} PRIVATE
      -Wl,--export-dynamic-symbol=dlopen -Wl,--export-dynamic-symbol=dlclose)
  endif()
endfunction()
