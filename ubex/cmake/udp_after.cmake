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

# libFuzzer targets of the packet, handshake, ack and resume-file parsers,
# built with clang whatever compiler the project uses, each run for a bounded
# time as a test.
find_program(UBEX_UDP_CLANGXX NAMES clang++ clang++-14)
if(UBEX_UDP_CLANGXX)
  set(ubex_fuzz_flags -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
      -fno-sanitize-recover=undefined -I${PROJECT_SOURCE_DIR})
  set(ubex_fuzz_msg ${CMAKE_CURRENT_SOURCE_DIR}/message.cpp)
  # The payload key rule the cipher unit builds on (the ubex library links it).
  set(ubex_fuzz_wire ${PROJECT_SOURCE_DIR}/wire/cipher/payload_key.cpp)
  set(ubex_fuzz_rbm ${CMAKE_CURRENT_SOURCE_DIR}/bitmap.cpp ${CMAKE_CURRENT_SOURCE_DIR}/encryption.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/ubex.cpp ${CMAKE_CURRENT_SOURCE_DIR}/util.cpp ${ubex_fuzz_wire})
  set(ubex_fuzz_bins)
  foreach(t udp_packet udp_handshake udp_ack rbm)
    if(t STREQUAL "rbm")
      set(srcs ${ubex_fuzz_rbm})
      set(libs -lcrypto)
      set(corpus rbm)
    else()
      set(srcs ${ubex_fuzz_msg})
      set(libs)
      string(REPLACE "udp_" "" corpus ${t})
    endif()
    set(bin ${CMAKE_CURRENT_BINARY_DIR}/ubex_${t}_fuzzer)
    add_custom_command(OUTPUT ${bin}
      COMMAND ${UBEX_UDP_CLANGXX} ${ubex_fuzz_flags} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${t}_fuzz.cpp ${srcs}
        ${libs} -o ${bin}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${t}_fuzz.cpp ${srcs} ${CMAKE_CURRENT_SOURCE_DIR}/message.h
        ${CMAKE_CURRENT_SOURCE_DIR}/bitmap.h
      COMMENT "Building the ${t} fuzz target with clang")
    list(APPEND ubex_fuzz_bins ${bin})
    # New inputs go to a corpus folder in the build tree; the seeds stay.
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzz_corpus_${t})
    set(seeds)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/udp_corpus/${corpus})
      set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/udp_corpus/${corpus})
    endif()
    add_test(NAME ubex_udp_${corpus}_fuzz
      COMMAND ${bin} -max_total_time=15 -max_len=2048 -rss_limit_mb=4096 -print_final_stats=1
        ${CMAKE_CURRENT_BINARY_DIR}/fuzz_corpus_${t} ${seeds})
    set_tests_properties(ubex_udp_${corpus}_fuzz PROPERTIES TIMEOUT 120)
  endforeach()
  # The session target drives a whole listening endpoint: it is built from
  # every source of the base and the UDP back end.
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/ubex_udp_session_fuzzer)
  set(ubex_session_srcs ${ubex_fuzz_wire})
  foreach(f ${UBEX_SOURCES})
    if(NOT f MATCHES "/ws_")
      list(APPEND ubex_session_srcs ${f})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${bin}
    COMMAND ${UBEX_UDP_CLANGXX} ${ubex_fuzz_flags} -DUBEX_HAVE_UDP_BACKEND=1 -pthread
      ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/udp_session_fuzz.cpp ${ubex_session_srcs} -lcrypto -o ${bin}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/udp_session_fuzz.cpp ${ubex_session_srcs}
      ${CMAKE_CURRENT_SOURCE_DIR}/message.h ${CMAKE_CURRENT_SOURCE_DIR}/v2_impl.h
      ${CMAKE_CURRENT_SOURCE_DIR}/bitmap.h ${CMAKE_CURRENT_SOURCE_DIR}/iobuffer.h
    COMMENT "Building the session fuzz target with clang")
  list(APPEND ubex_fuzz_bins ${bin})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzz_corpus_udp_session)
  add_test(NAME ubex_udp_session_fuzz
    COMMAND ${bin} -max_total_time=20 -max_len=4096 -rss_limit_mb=4096 -timeout=30 -print_final_stats=1
      ${CMAKE_CURRENT_BINARY_DIR}/fuzz_corpus_udp_session ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/udp_corpus/session)
  set_tests_properties(ubex_udp_session_fuzz PROPERTIES TIMEOUT 180)
  add_custom_target(ubex_udp_fuzzers DEPENDS ${ubex_fuzz_bins})
  add_dependencies(ubex_udp_tests ubex_udp_fuzzers)
endif()
