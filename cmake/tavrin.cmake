# tavrin_library(NAME SOURCES ... DEPS ...): one package, one target `tavrin_<NAME>`.
# Headers are included as "internal/<path>/<file>.h" from the repository root.
function(tavrin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tavrin_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tavrin_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tavrin_${name} PUBLIC ${ARG_DEPS})
  # The ThreadSanitizer tree builds a library only when one of its tests needs it.
  if(TAVRIN_TSAN)
    set_target_properties(tavrin_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# tavrin_test_library(NAME SOURCES ... DEPS ...): a library only tests link
# (fixtures, fakes); like tavrin_library, but no target at all without tests, so
# a program build never compiles it.
function(tavrin_test_library name)
  if(NOT TAVRIN_BUILD_TESTS)
    return()
  endif()
  tavrin_library(${name} ${ARGN})
  # Scaffolding, not the system: the sanitizers stay on for the system's code
  # and the tests, while instrumenting the fakes' Beast and Asio instantiations
  # cost a large share of the sanitizer tree's compile time.
  # ThreadSanitizer must see every synchronisation, so its tree instruments them.
  if(TAVRIN_SANITIZE)
    target_compile_options(tavrin_${name} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# tavrin_test(NAME SOURCES ... DEPS ... [PROPERTIES ...]): one GoogleTest binary registered
# with CTest; PROPERTIES are added to each of its tests'.
function(tavrin_test name)
  if(NOT TAVRIN_BUILD_TESTS)
    return()
  endif()
  if(TAVRIN_TSAN AND NOT name IN_LIST TAVRIN_TSAN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # One translation unit per binary: the test framework's headers and the
  # templates its assertions instantiate are compiled once, not once a file.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tavrin_test_main GTest::gtest GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()

include(GoogleTest)
