# Tests and fuzz target of the websocket back end.
tarni_test(NAME ubex_ws_tests DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/ws
  LIBS ubex LABELS sanitize TIMEOUT 240)
target_compile_definitions(ubex_ws_tests PRIVATE
  UBEX_WS_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/ws")
# The tests run the command-line tools of both back ends.
if(TARGET ubexd AND TARGET ubexcp)
  target_compile_definitions(ubex_ws_tests PRIVATE UBEX_TOOLS_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  add_dependencies(ubex_ws_tests ubexd ubexcp)
endif()

# The message parser and the client's frame reader under libFuzzer, built
# with clang whatever compiler the project uses, each run for a bounded time
# as a test. New inputs go to a corpus folder in the build tree; the run is
# bounded to 15 s so that it fits a loaded CI machine.
find_program(UBEX_WS_CLANGXX NAMES clang++ clang++-14)
function(ubex_ws_fuzz name max_len)
  cmake_parse_arguments(F "" "" "SOURCES;HEADERS;LIBS" ${ARGN})
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/ws_${name}_fuzzer)
  add_custom_command(OUTPUT ${bin}
    COMMAND ${UBEX_WS_CLANGXX} -std=c++20 -g -O1
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -I${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ws_${name}_fuzz.cpp ${F_SOURCES} ${F_LIBS}
      -o ${bin}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ws_${name}_fuzz.cpp ${F_SOURCES} ${F_HEADERS}
    COMMENT "Building the websocket ${name} fuzz target with clang")
  add_custom_target(ubex_ws_${name}_fuzz DEPENDS ${bin})
  add_dependencies(ubex_ws_tests ubex_ws_${name}_fuzz)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/ws_${name}_fuzz_corpus)
  add_test(NAME ubex_ws_${name}_fuzz
    COMMAND ${bin} -max_total_time=15 -timeout=10 -max_len=${max_len} -print_final_stats=1
      ${CMAKE_CURRENT_BINARY_DIR}/ws_${name}_fuzz_corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ws_${name}_corpus)
  set_tests_properties(ubex_ws_${name}_fuzz PROPERTIES TIMEOUT 90)
endfunction()
if(UBEX_WS_CLANGXX)
  ubex_ws_fuzz(message 70000
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ws_message.cpp
    HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/ws_message.h ${CMAKE_CURRENT_SOURCE_DIR}/ubex.h
      ${CMAKE_CURRENT_SOURCE_DIR}/ulog.h)
  ubex_ws_fuzz(frame 20000
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ws_frame.cpp
    HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/ws_frame.h
    LIBS -lcrypto)
endif()
