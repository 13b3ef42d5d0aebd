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
    if(KESTROVE_UNITY_BUILD)
      kestrove_unity_batches(${target} ${srcs})
    endif()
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

# Batches the files of a library (KESTROVE_UNITY_BUILD): one translation unit
# per batch of up to KESTROVE_UNITY_BATCH files. Files of one batch share
# their unnamed namespaces, static functions and macros, so a file goes to
# the first batch with room where no file defines a name it defines (at the
# start of a line: function, variable, type, macro, or an alias with another
# meaning). The check is by name only, so a file added later finds its batch
# by the same rule without anyone listing it. Sources added to the target
# after kestrove_area (generated ones) are compiled on their own.
#
# A file that names a type or alias the way a project header names a type
# (or an alias with another meaning) is compiled on its own too: a later
# file of its batch may include that header, and the two would then be
# ambiguous.
function(kestrove_unity_header_names)
  get_property(done GLOBAL PROPERTY KESTROVE_UNITY_HEADER_TYPES SET)
  if(done)
    return()
  endif()
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/common/*.hpp
       ${PROJECT_SOURCE_DIR}/kestrove_cli/*.hpp ${PROJECT_SOURCE_DIR}/desktop/*.hpp
       ${PROJECT_SOURCE_DIR}/tests/*.hpp)
  list(FILTER headers EXCLUDE REGEX "/node_modules/")
  set(types)
  set(aliases)
  foreach(h ${headers})
    file(STRINGS ${h} lines REGEX "^(class|struct|enum|union|using|namespace) ")
    foreach(line IN LISTS lines)
      if(line MATCHES "^(using|namespace) +([A-Za-z_][A-Za-z0-9_]*) *= *([^;]*)")
        string(REGEX REPLACE " " "" meaning "${CMAKE_MATCH_3}")
        string(MAKE_C_IDENTIFIER "${meaning}" meaning)
        list(APPEND aliases "${CMAKE_MATCH_2}=${meaning}")
      elseif(line MATCHES "^(struct|class|enum|union)( class| struct)? +([A-Za-z_][A-Za-z0-9_]*) *({|$|: *[A-Za-z])")
        list(APPEND types ${CMAKE_MATCH_3})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES types)
  list(REMOVE_DUPLICATES aliases)
  set_property(GLOBAL PROPERTY KESTROVE_UNITY_HEADER_TYPES ${types})
  set_property(GLOBAL PROPERTY KESTROVE_UNITY_HEADER_ALIASES ${aliases})
endfunction()

function(kestrove_unity_batches target)
  kestrove_unity_header_names()
  get_property(header_types GLOBAL PROPERTY KESTROVE_UNITY_HEADER_TYPES)
  get_property(header_aliases GLOBAL PROPERTY KESTROVE_UNITY_HEADER_ALIASES)
  set(count 0)
  foreach(src ${ARGN})
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    file(STRINGS ${src} lines REGEX "^([A-Za-z_#])")
    set(names)
    set(own_aliases)
    set(alone FALSE)
    foreach(line IN LISTS lines)
      if(line MATCHES "^(using|namespace) +([A-Za-z_][A-Za-z0-9_]*) *= *([^;]*)")
        set(n ${CMAKE_MATCH_2})
        string(REGEX REPLACE " " "" meaning "${CMAKE_MATCH_3}")
        string(MAKE_C_IDENTIFIER "${meaning}" meaning)
        list(APPEND own_aliases "${n}=${meaning}")
        if(n IN_LIST header_types)
          set(alone TRUE)
        endif()
        foreach(o IN LISTS header_aliases)
          if(o MATCHES "^${n}=" AND NOT o STREQUAL "${n}=${meaning}")
            set(alone TRUE)
          endif()
        endforeach()
      elseif(line MATCHES "^(return|namespace|using|template|extern|friend|typedef|else|case|default|public|private|protected)[ :;]")
      elseif(line MATCHES "^# *define +([A-Za-z_][A-Za-z0-9_]*)")
        list(APPEND names ${CMAKE_MATCH_1})
      elseif(line MATCHES "^(struct|class|enum|union)( class| struct)? +([A-Za-z_][A-Za-z0-9_]*) *({|$|: *[A-Za-z])")
        list(APPEND names ${CMAKE_MATCH_3})
        if(CMAKE_MATCH_3 IN_LIST header_types)
          set(alone TRUE)
        endif()
      elseif(line MATCHES "^[A-Za-z_][^=;(]*[ *&]([A-Za-z_][A-Za-z0-9_]*) *(\\(|=|\\{|\\[)")
        list(APPEND names ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(names)
      list(REMOVE_DUPLICATES names)
    endif()
    if(alone)
      continue()
    endif()
    set(placed -1)
    set(b 0)
    while(b LESS count)
      if(size_${b} LESS KESTROVE_UNITY_BATCH)
        set(clash FALSE)
        foreach(n IN LISTS names)
          if(n IN_LIST names_${b})
            set(clash TRUE)
            break()
          endif()
        endforeach()
        foreach(a IN LISTS own_aliases)
          string(REGEX REPLACE "=.*" "" n "${a}")
          foreach(o IN LISTS aliases_${b})
            if(o MATCHES "^${n}=" AND NOT o STREQUAL a)
              set(clash TRUE)
            endif()
          endforeach()
        endforeach()
        if(NOT clash)
          set(placed ${b})
          break()
        endif()
      endif()
      math(EXPR b "${b} + 1")
    endwhile()
    if(placed EQUAL -1)
      set(placed ${count})
      set(size_${placed} 0)
      set(names_${placed})
      set(aliases_${placed})
      math(EXPR count "${count} + 1")
    endif()
    math(EXPR size_${placed} "${size_${placed}} + 1")
    list(APPEND names_${placed} ${names})
    list(APPEND aliases_${placed} ${own_aliases})
    set_source_files_properties(${src} TARGET_DIRECTORY ${target}
      PROPERTIES UNITY_GROUP ${target}_${placed})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # In a batch every file is an included one, and g++ then takes a class
  # with a member of an unnamed-namespace type for a header's mistake.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# Writes the marker of an install from a build beside the kestrove program
# installed into destination (a folder under the prefix): the program then
# knows it was built from source, tells how to update it (build and install
# again) and never replaces itself with a release download. Written at
# install time, so it names the prefix the install was given; installed with
# file(INSTALL), so DESTDIR applies and the install manifest lists it.
function(kestrove_install_build_marker destination)
  string(MAKE_C_IDENTIFIER "${destination}" tag)
  set(staged "${CMAKE_CURRENT_BINARY_DIR}/installed-${tag}/kestrove.installed-from-build")
  install(CODE "
    file(WRITE \"${staged}\"
         \"source=${PROJECT_SOURCE_DIR}\\nbuild=${PROJECT_BINARY_DIR}\\nprefix=\${CMAKE_INSTALL_PREFIX}\\n\")
    file(INSTALL \"${staged}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\")")
endfunction()
