# Back ends present in the library: their cmake files set these when the
# source defining their init hook is listed.
if(UBEX_HAVE_UDP_BACKEND)
  target_compile_definitions(ubex PRIVATE UBEX_HAVE_UDP_BACKEND=1)
endif()
if(UBEX_HAVE_WS_BACKEND)
  target_compile_definitions(ubex PRIVATE UBEX_HAVE_WS_BACKEND=1)
endif()

tarni_test(NAME ubex_base_tests DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/base LIBS ubex
  LABELS sanitize TIMEOUT 120)
