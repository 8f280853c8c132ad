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

# The message parser under libFuzzer, built with clang whatever compiler the
# project uses, and run for a bounded time as a test.
find_program(UBEX_WS_CLANGXX NAMES clang++ clang++-14)
if(UBEX_WS_CLANGXX)
  set(ws_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/ws_message_fuzzer)
  add_custom_command(OUTPUT ${ws_fuzz_bin}
    COMMAND ${UBEX_WS_CLANGXX} -std=c++20 -g -O1
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -I${PROJECT_SOURCE_DIR}
      ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ws_message_fuzz.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/ws_message.cpp
      -o ${ws_fuzz_bin}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ws_message_fuzz.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/ws_message.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/ws_message.h
      ${CMAKE_CURRENT_SOURCE_DIR}/ubex.h
      ${CMAKE_CURRENT_SOURCE_DIR}/ulog.h
    COMMENT "Building the websocket message fuzz target with clang")
  add_custom_target(ubex_ws_message_fuzz DEPENDS ${ws_fuzz_bin})
  add_dependencies(ubex_ws_tests ubex_ws_message_fuzz)
  # New inputs go to the first corpus folder, in the build tree. The run is
  # bounded to 15 s so that it fits a loaded CI machine.
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/ws_fuzz_corpus)
  add_test(NAME ubex_ws_message_fuzz
    COMMAND ${ws_fuzz_bin} -max_total_time=15 -timeout=10 -max_len=70000 -print_final_stats=1
      ${CMAKE_CURRENT_BINARY_DIR}/ws_fuzz_corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ws_corpus)
  set_tests_properties(ubex_ws_message_fuzz PROPERTIES TIMEOUT 90)
endif()

# The client's frame reader and upgrade check under libFuzzer, the same way.
if(UBEX_WS_CLANGXX)
  set(ws_frame_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/ws_frame_fuzzer)
  add_custom_command(OUTPUT ${ws_frame_fuzz_bin}
    COMMAND ${UBEX_WS_CLANGXX} -std=c++20 -g -O1
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -I${PROJECT_SOURCE_DIR}
      ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ws_frame_fuzz.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/ws_frame.cpp
      -lcrypto -o ${ws_frame_fuzz_bin}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ws_frame_fuzz.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/ws_frame.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/ws_frame.h
    COMMENT "Building the websocket frame fuzz target with clang")
  add_custom_target(ubex_ws_frame_fuzz DEPENDS ${ws_frame_fuzz_bin})
  add_dependencies(ubex_ws_tests ubex_ws_frame_fuzz)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/ws_frame_fuzz_corpus)
  add_test(NAME ubex_ws_frame_fuzz
    COMMAND ${ws_frame_fuzz_bin} -max_total_time=15 -timeout=10 -max_len=20000 -print_final_stats=1
      ${CMAKE_CURRENT_BINARY_DIR}/ws_frame_fuzz_corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ws_frame_corpus)
  set_tests_properties(ubex_ws_frame_fuzz PROPERTIES TIMEOUT 90)
endif()
