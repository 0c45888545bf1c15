# libFuzzer targets (the asan preset, clang). The preset compiles every library with
# -fsanitize=fuzzer-no-link,address,undefined, so a target only links the libraries whose code it
# drives and their code carries the coverage instrumentation; the same objects serve the tests
# run under the sanitizers, so one build does both.
#
# zelko_add_fuzzer(<name> SOURCES ... [LIBS ...] [CORPUS <dir>] [DICT <file>] [MAX_LEN <n>])
#
# Each target is listed in <build>/fuzzers.tsv (name, binary, seed corpus, dictionary, maximum
# input length; "-" for an absent corpus or dictionary) for scripts/fuzz.sh, and built by the `zelko_fuzzers` target.
add_custom_target(zelko_fuzzers)
set_property(GLOBAL PROPERTY ZELKO_FUZZER_ROWS "")

function(zelko_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS;DICT;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "zelko_add_fuzzer(${name}): no SOURCES")
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  foreach(path IN ITEMS ARG_CORPUS ARG_DICT)
    if(${path} AND NOT IS_ABSOLUTE "${${path}}")
      set(${path} "${CMAKE_CURRENT_SOURCE_DIR}/${${path}}")
    endif()
    if(${path} AND NOT EXISTS "${${path}}")
      message(FATAL_ERROR "zelko_add_fuzzer(${name}): ${${path}} does not exist")
    endif()
  endforeach()
  # "-" stands for an absent corpus or dictionary: the list is read by the shell, which folds
  # neighbouring tabs into one.
  foreach(path IN ITEMS ARG_CORPUS ARG_DICT)
    if(NOT ${path})
      set(${path} "-")
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/sources ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
  zelko_warnings(${name})
  add_dependencies(zelko_fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY ZELKO_FUZZER_ROWS
    "${name}\t$<TARGET_FILE:${name}>\t${ARG_CORPUS}\t${ARG_DICT}\t${ARG_MAX_LEN}\n")
endfunction()

# Called once at the end of the top-level list file, after every fuzzer was added.
function(zelko_write_fuzzer_list)
  get_property(rows GLOBAL PROPERTY ZELKO_FUZZER_ROWS)
  string(REPLACE ";" "" rows "${rows}")
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzzers.tsv" CONTENT "${rows}")
endfunction()
