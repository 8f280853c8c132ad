# Tests, tools and fuzz targets of the UDP back end.
tarni_test(NAME ubex_udp_tests DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/udp LIBS ubex LABELS sanitize TIMEOUT 600)

# The transfer tests and tools need the whole base (bitmap, I/O buffer,
# storages, helpers) in the library.
set(ubex_udp_needs bitmap.cpp iobuffer.cpp storage.cpp util.cpp list.cpp)
set(ubex_udp_full ON)
foreach(f ${ubex_udp_needs})
  if(NOT "${CMAKE_CURRENT_SOURCE_DIR}/${f}" IN_LIST UBEX_SOURCES)
    set(ubex_udp_full OFF)
  endif()
endforeach()
if(ubex_udp_full)
  tarni_test(NAME ubex_udp_e2e_tests DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/udp_e2e LIBS ubex LABELS sanitize TIMEOUT 900)
  foreach(tool ubexcp ubexd)
    add_executable(${tool} ${CMAKE_CURRENT_SOURCE_DIR}/tools/${tool}.cpp)
    target_link_libraries(${tool} PRIVATE ubex)
  endforeach()
endif()
add_executable(udprelay ${CMAKE_CURRENT_SOURCE_DIR}/tools/udprelay.cpp)
if(ubex_udp_full)
  # The end-to-end tests run the relay and the command-line client.
  target_compile_definitions(ubex_udp_e2e_tests PRIVATE UBEX_TOOLS_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  add_dependencies(ubex_udp_e2e_tests udprelay ubexcp ubexd)
endif()
