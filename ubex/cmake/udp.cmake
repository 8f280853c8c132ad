# Core UDP back end (back end 0).
list(APPEND UBEX_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/message.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ratecontroll.cpp)
