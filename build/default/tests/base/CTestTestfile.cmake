# CMake generated Testfile for 
# Source directory: /work/main/tests/base
# Build directory: /work/main/build/default/tests/base
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[base_error_test]=] "/work/main/build/default/tests/base/base_error_test")
set_tests_properties([=[base_error_test]=] PROPERTIES  TIMEOUT "300" _BACKTRACE_TRIPLES "/work/main/cmake/OrvexHelpers.cmake;27;add_test;/work/main/tests/base/CMakeLists.txt;1;orvex_test;/work/main/tests/base/CMakeLists.txt;0;")
add_test([=[base_format_test]=] "/work/main/build/default/tests/base/base_format_test")
set_tests_properties([=[base_format_test]=] PROPERTIES  TIMEOUT "300" _BACKTRACE_TRIPLES "/work/main/cmake/OrvexHelpers.cmake;27;add_test;/work/main/tests/base/CMakeLists.txt;2;orvex_test;/work/main/tests/base/CMakeLists.txt;0;")
add_test([=[base_sync_test]=] "/work/main/build/default/tests/base/base_sync_test")
set_tests_properties([=[base_sync_test]=] PROPERTIES  TIMEOUT "300" _BACKTRACE_TRIPLES "/work/main/cmake/OrvexHelpers.cmake;27;add_test;/work/main/tests/base/CMakeLists.txt;3;orvex_test;/work/main/tests/base/CMakeLists.txt;0;")
add_test([=[base_context_test]=] "/work/main/build/default/tests/base/base_context_test")
set_tests_properties([=[base_context_test]=] PROPERTIES  TIMEOUT "300" _BACKTRACE_TRIPLES "/work/main/cmake/OrvexHelpers.cmake;27;add_test;/work/main/tests/base/CMakeLists.txt;4;orvex_test;/work/main/tests/base/CMakeLists.txt;0;")
add_test([=[base_timer_test]=] "/work/main/build/default/tests/base/base_timer_test")
set_tests_properties([=[base_timer_test]=] PROPERTIES  TIMEOUT "300" _BACKTRACE_TRIPLES "/work/main/cmake/OrvexHelpers.cmake;27;add_test;/work/main/tests/base/CMakeLists.txt;5;orvex_test;/work/main/tests/base/CMakeLists.txt;0;")
