include(GoogleTest)

# tarni_module(NAME <target> [DIR <dir>] [DEPS <libs...>])
# A static library made of every .cpp/.c file directly in DIR (default: the
# current source dir). Public include root is the repository root, so code
# includes "utils/utils/log/log.h" and the like.
function(tarni_module)
  cmake_parse_arguments(M "" "NAME;DIR" "DEPS;SOURCES" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${M_DIR}/*.cpp ${M_DIR}/*.c)
  list(APPEND srcs ${M_SOURCES})
  add_library(${M_NAME} STATIC ${srcs})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} Threads::Threads)
endfunction()

# tarni_test(NAME <exe> [DIR <dir>] [SOURCES ...] LIBS <libs...> [LABELS ...] [TIMEOUT s] [RUN_SERIAL])
# One GoogleTest executable from every .cpp in DIR (default: ./tests); each
# TEST becomes its own ctest entry, listed right after the executable links.
function(tarni_test)
  cmake_parse_arguments(T "RUN_SERIAL" "NAME;DIR;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_DIR AND NOT T_SOURCES)
    set(T_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  set(srcs ${T_SOURCES})
  if(T_DIR)
    file(GLOB dsrcs CONFIGURE_DEPENDS ${T_DIR}/*.cpp)
    list(APPEND srcs ${dsrcs})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${srcs})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tarni_testing GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  set(props TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  if(T_RUN_SERIAL)
    set(props RUN_SERIAL TRUE ${props})
  endif()
  if(T_RESOURCE_LOCK)
    set(props RESOURCE_LOCK ${T_RESOURCE_LOCK} ${props})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 30
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
  if("sanitize" IN_LIST T_LABELS)
    add_dependencies(tarni_sanitize_tests ${T_NAME})
  endif()
endfunction()
