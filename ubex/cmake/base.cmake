# Base of the Ubex library: handle interface and log, storages, digest and
# ciphers, helpers, block bitmap and resume files, I/O buffer.
list(APPEND UBEX_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/ubex.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/storage.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/encryption.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/util.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/list.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/bitmap.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/iobuffer.cpp)
