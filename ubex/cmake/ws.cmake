# Websocket back end (back end 1) of the Ubex library.
find_package(libwebsockets REQUIRED CONFIG)
list(APPEND UBEX_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/ws_message.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ws_frame.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ws_bucket.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ws_session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ws_client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ws_server.cpp)
list(APPEND UBEX_LIBS websockets_shared)
set(UBEX_HAVE_WS_BACKEND ON)
