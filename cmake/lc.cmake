# lc_library(<target> [DEPS <libs>...])
#
# One library per folder: every .cpp of the folder except tests, fuzz targets and benchmarks.
# Tests beside the code become one CTest entry per file, labelled by their name:
#   *_sim_test.cpp  -> "sim"  (starts kube-sim)
#   *_peer_test.cpp -> "peer" (runs kubectl against kube-sim)
#   *_e2e_test.cpp  -> "e2e"  (the built binary against kube-sim)
#   *_test.cpp      -> "unit"
# Test executables link the library, its dependencies, GoogleTest/GoogleMock and TEST_DEPS.
# Tests named in LC_CONCURRENCY_TESTS also carry the label "concurrency": they run threads against
# each other, so they are the ones worth running under ThreadSanitizer (ctest -L concurrency).
set(LC_CONCURRENCY_TESTS
  support/context_test
  support/event_loop_test
  support/record_output_test
  support/task_group_test
  support/line_writer_test
  support/log_test
  support/retry_test
  extension_framework_pkg_signal/signal_test
  kube_core/scheme_test
  kube_config/klog_test
  kube_config/authenticator_test
  kube_rest/rate_limiter_test
  kube_rest/rest_client_sim_test
  kube_clientset/pods_sim_test
  kube_discovery/discovery_sim_test
  kube_dynamic/dynamic_client_sim_test
  kube_dynamic/object_client_sim_test
  extensions_pkg_kubernetes_client/dynamic_rest_mapper_test
  extensions_pkg_kubernetes_client/client_sim_test
  internal_logs_collector_collector/logs_collector_test
  internal_logs_collector_collector/logs_collector_sim_test
)

# Test code (the tests' own sources and the helper libraries under test/) is compiled without
# optimisation: tests spend their time waiting for kube-sim and the program, not in their own
# code, and optimising it was about a third of the normal build's compile time. What they test
# (the libraries and the program) keeps the build's flags. Sanitizer builds are unoptimised
# throughout anyway.
set(LC_TEST_CODE_OPTIONS "")
if(NOT LC_SANITIZE)
  set(LC_TEST_CODE_OPTIONS -O0)
endif()

# Every test source includes GoogleTest and mostly the same standard and library headers, and
# parsing them was most of a test's compile time (two to three seconds of CPU each, in every build
# folder). They are parsed once per build folder into a precompiled header that each test
# executable reuses. Each test links LC_TEST_PCH_LIBS, so that it has the compile definitions the
# header was made with, or GCC would refuse the header: CMake adds -Winvalid-pch, an error here.
# Headers of our own stay out, so that editing one rebuilds only the tests that include it.
if(LC_BUILD_TESTS)
  set(LC_TEST_PCH_LIBS GTest::gmock GTest::gtest nlohmann_json::nlohmann_json fmt::fmt
    Threads::Threads)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/lc_test_pch.cpp CONTENT "// the tests' precompiled header\n")
  add_library(lc_test_pch OBJECT ${PROJECT_BINARY_DIR}/lc_test_pch.cpp)
  target_link_libraries(lc_test_pch PRIVATE ${LC_TEST_PCH_LIBS})
  target_compile_options(lc_test_pch PRIVATE ${LC_TEST_CODE_OPTIONS})
  target_precompile_headers(lc_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp> <fmt/format.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view>
    <thread> <utility> <vector>)
endif()

# The libraries' sources share the standard headers, fmt and nlohmann-json the same way; they get
# a precompiled header of their own (made with the libraries' flags, not the tests').
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/lc_library_pch.cpp CONTENT "// the libraries' precompiled header\n")
add_library(lc_library_pch OBJECT ${PROJECT_BINARY_DIR}/lc_library_pch.cpp)
target_link_libraries(lc_library_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
target_precompile_headers(lc_library_pch PRIVATE
  <nlohmann/json.hpp> <fmt/format.h>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <functional> <map> <memory>
  <mutex> <optional> <string> <string_view> <thread> <utility> <vector>)

function(lc_library target)
  cmake_parse_arguments(LC "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT LC_BUILD_TESTS)
    set(tests "")
  endif()
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz|_bench)\\.cpp$")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${LC_DEPS} Threads::Threads)
    if(target MATCHES "^test_")
      target_compile_options(${target} PRIVATE ${LC_TEST_CODE_OPTIONS})
    else()
      target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
      target_precompile_headers(${target} REUSE_FROM lc_library_pch)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${LC_DEPS} Threads::Threads)
  endif()
  foreach(test_src IN LISTS tests)
    get_filename_component(name ${test_src} NAME_WE)
    set(exe ${target}__${name})
    add_executable(${exe} ${test_src})
    target_link_libraries(${exe} PRIVATE ${target} ${LC_TEST_DEPS} ${LC_TEST_PCH_LIBS}
      GTest::gtest_main)
    target_compile_options(${exe} PRIVATE ${LC_TEST_CODE_OPTIONS})
    target_precompile_headers(${exe} REUSE_FROM lc_test_pch)
    # The longer kinds start first where CTest has measured no test yet (a fresh build folder, as
    # on CI's machine): otherwise the e2e tests, among them the two-minute churn soak, come last
    # and the run ends with them alone.
    set(cost 0)
    if(name MATCHES "_sim_test$")
      set(label sim)
      set(cost 10)
    elseif(name MATCHES "_peer_test$")
      set(label peer)
      set(cost 10)
    elseif(name MATCHES "_e2e_test$")
      set(label e2e)
      set(cost 100)
    else()
      set(label unit)
    endif()
    if("${target}/${name}" IN_LIST LC_CONCURRENCY_TESTS)
      list(APPEND label concurrency)
    endif()
    add_test(NAME ${target}/${name} COMMAND ${exe})
    set_tests_properties(${target}/${name} PROPERTIES LABELS "${label}" COST ${cost} TIMEOUT 600
      ENVIRONMENT "LC_SOURCE_DIR=${PROJECT_SOURCE_DIR};LC_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()
