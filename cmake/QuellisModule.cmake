# One static library per src/<module>; sources are picked up by glob so that adding a
# file never means editing a shared list.
function(quellis_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(quellis_${name} STATIC ${srcs} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(quellis_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quellis_${name} PUBLIC ${ARG_DEPS})
endfunction()

# One gtest binary per tests/<module>, registered test by test with ctest.
function(quellis_test name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE ${ARG_LIBS} quellis_test_support GTest::gmock GTest::gtest_main)
  # Tests that drive the real binary find it through this definition, not the environment.
  target_compile_definitions(${name}_tests PRIVATE
    QUELLIS_BINARY="$<TARGET_FILE:quellis>"
    QUELLIS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Test code itself needs no -O2 or full debug tables: at -O1 -g1 the tests compile in
  # about two thirds of the time, while the code under test keeps the build's own flags.
  target_compile_options(${name}_tests PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1 -g1>)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60)
endfunction()
