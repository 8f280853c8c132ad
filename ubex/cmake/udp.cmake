# Core UDP back end (back end 0).
list(APPEND UBEX_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/message.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ratecontroll.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ratecontroll_tokens.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/v2_impl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/listen.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/connect.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/recv.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/send.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/udp_io.cpp)
set(UBEX_HAVE_UDP_BACKEND ON)
