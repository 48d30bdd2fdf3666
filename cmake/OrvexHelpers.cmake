include(GNUInstallDirs)

# orvex_library(NAME <target> SOURCES ... DEPS ...)
# One static library per subsystem directory, exported as orvex::<name>.
function(orvex_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  string(REPLACE "orvex_" "" _short ${ARG_NAME})
  add_library(orvex::${_short} ALIAS ${ARG_NAME})
  target_include_directories(${ARG_NAME} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE $<BUILD_INTERFACE:orvex_warnings>)
  set_target_properties(${ARG_NAME} PROPERTIES EXPORT_NAME ${_short})
  install(TARGETS ${ARG_NAME} EXPORT orvexTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# orvex_test(<name> <source> DEPS ...): one GoogleTest binary per test file, registered with CTest.
function(orvex_test NAME SOURCE)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;LABELS" ${ARGN})
  add_executable(${NAME} ${SOURCE})
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS} orvex_test_common GTest::gtest GTest::gmock GTest::gtest_main
                        orvex_warnings)
  include(GoogleTest)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${NAME} COMMAND ${NAME})
  set_tests_properties(${NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${NAME} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# orvex_bench(<name> <source> DEPS ...)
function(orvex_bench NAME SOURCE)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${NAME} ${SOURCE})
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark orvex_warnings)
endfunction()
