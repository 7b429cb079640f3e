# The fuzz entry points, each built with a plain main that replays the kept
# inputs of regressions/<target>/, so that they run in every build.  The
# libFuzzer builds of the same entry points are in CMakeLists.txt beside
# this file (INSTALLER_FUZZ).
set(FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(FUZZ_TARGETS lzw_decoder lzw_encoder extract local_time signature install_record toc)

add_library(fuzz_support STATIC ${FUZZ_DIR}/fuzz_support.cpp)
target_link_libraries(fuzz_support PUBLIC archive frontend_ui lzw platform)

# The sources of one entry point, without a main.
function(fuzz_entry_sources target out)
  set(sources ${FUZZ_DIR}/${target}_fuzz.cpp)
  if(target STREQUAL "lzw_decoder")
    list(APPEND sources ${CMAKE_SOURCE_DIR}/tests/lzw/literal_lzw.cpp)
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

foreach(target IN LISTS FUZZ_TARGETS)
  fuzz_entry_sources(${target} sources)
  add_executable(fuzz_replay_${target} ${sources} ${FUZZ_DIR}/replay_main.cpp)
  target_link_libraries(fuzz_replay_${target} PRIVATE fuzz_support)
  if(target STREQUAL "signature")
    target_link_libraries(fuzz_replay_${target} PRIVATE signing)
  endif()
  add_test(NAME fuzz_replay.${target} COMMAND fuzz_replay_${target} ${FUZZ_DIR}/regressions/${target})
  set_tests_properties(fuzz_replay.${target} PROPERTIES TIMEOUT 300)
endforeach()
