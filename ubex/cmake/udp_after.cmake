# Tests, tools and fuzz targets of the UDP back end.
tarni_test(NAME ubex_udp_tests DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/udp LIBS ubex LABELS sanitize TIMEOUT 600)
