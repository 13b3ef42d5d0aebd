# One library target per area. Sources are picked up by file name so that
# modules can be added without touching the build files:
#   name.cpp        part of the area's library
#   name_test.cpp   a GoogleTest executable of its own, labelled with the area
#                   and with every "// ctest-label: <label>" line in the file
#   name_fuzz.cpp   a fuzz driver (built as a test that replays a corpus)
#   *_macos.cpp / *_windows.cpp   platform variants not built here
function(kestrove_area target label)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  # Excluded folders (sub-areas with libraries of their own) leave out their
  # tests as well as their sources.
  foreach(ex ${A_EXCLUDE})
    list(FILTER all EXCLUDE REGEX "${ex}")
  endforeach()
  set(srcs ${all})
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_bench|_macos|_windows|/main)\\.(cpp|c)$")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${A_DEPS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS} Threads::Threads)
  endif()

  if(NOT KESTROVE_BUILD_TESTS)
    return()
  endif()
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    set(exe ${label}_${n})
    set(labels ${label})
    file(STRINGS ${t} extra REGEX "^// ctest-label: ")
    foreach(l ${extra})
      string(REGEX REPLACE "^// ctest-label: *([^ ]+).*$" "\\1" l "${l}")
      list(APPEND labels ${l})
    endforeach()
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${target} ${A_TEST_DEPS} kestrove_testing)
    # One CTest test per executable: labels apply cleanly and costly
    # fixtures (the stand-in service, real peers) start once per file.
    add_test(NAME ${exe} COMMAND ${exe} --gtest_color=no)
    set_tests_properties(${exe} PROPERTIES LABELS "${labels}" TIMEOUT 600
      ENVIRONMENT "KESTROVE_SOURCE_DIR=${PROJECT_SOURCE_DIR};KESTROVE_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()

# A module the kestrove program opens on first use of an optional feature
# (see common/module.hpp):
#   kestrove_module(<name> ENTRY <entry function> SOURCES <files> DEPS <libraries>)
# makes kestrove_<name>_module, the file <name>.so placed beside the program
# (where the program looks for it in the build tree), and
# kestrove_<name>_linked, the same code as a static library for the programs
# that link it in instead (tests, the desktop program): linking it pulls in
# the entry function, which the caller references weakly.
function(kestrove_module name)
  cmake_parse_arguments(M "" "ENTRY" "SOURCES;DEPS" ${ARGN})
  add_library(kestrove_${name}_impl OBJECT ${M_SOURCES})
  set_target_properties(kestrove_${name}_impl PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(kestrove_${name}_impl PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kestrove_${name}_impl PUBLIC ${M_DEPS})

  add_library(kestrove_${name}_linked STATIC $<TARGET_OBJECTS:kestrove_${name}_impl>)
  target_link_libraries(kestrove_${name}_linked PUBLIC ${M_DEPS})
  target_link_options(kestrove_${name}_linked INTERFACE "LINKER:--undefined=${M_ENTRY}")

  add_library(kestrove_${name}_module MODULE $<TARGET_OBJECTS:kestrove_${name}_impl>)
  target_link_libraries(kestrove_${name}_module PRIVATE ${M_DEPS})
  target_link_options(kestrove_${name}_module PRIVATE "LINKER:--no-undefined" "LINKER:--as-needed")
  set_target_properties(kestrove_${name}_module PROPERTIES PREFIX "" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY "$<TARGET_FILE_DIR:kestrove>")
  # Installed where the program looks first: <prefix>/bin/../lib/kestrove.
  install(TARGETS kestrove_${name}_module LIBRARY DESTINATION lib/kestrove)
endfunction()
