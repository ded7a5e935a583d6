# Helpers shared by the packages' CMakeLists.

# suite_library(NAME ns::name [TESTONLY] [INCLUDE_ROOT dir]
#               HDRS public.h ... SRCS a.cpp internal/b.h ... DEPS ns::x ... PRIVATE_DEPS ns::y ...)
# A library target and its alias ns::name; the target itself is ns_name, or ns when the two
# parts are equal (quarl::quarl is the target quarl). HDRS are the headers other targets may
# include; SRCS the sources and the private headers (in internal/ or named *_internal.h), which
# only the library and its package's tests may include. DEPS are linked publicly (the public
# headers use them), PRIVATE_DEPS privately; both name aliases, so that a misspelt name fails
# at configure time. Without sources the library is an INTERFACE library. A TESTONLY library
# is linked by tests alone. Includes resolve from INCLUDE_ROOT, by default pkg/. The build
# holds every target to these rules (suite_check_includes).
# check_includes.py holds the build to these rules (see suite_check_includes).
function(suite_library)
  cmake_parse_arguments(L "TESTONLY" "NAME;INCLUDE_ROOT" "HDRS;SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT L_NAME MATCHES "^([a-z0-9_]+)::([a-z0-9_]+)$")
    message(FATAL_ERROR "suite_library: NAME must be ns::name, not '${L_NAME}'")
  endif()
  if(CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
    set(target ${CMAKE_MATCH_1})
  else()
    set(target ${CMAKE_MATCH_1}_${CMAKE_MATCH_2})
  endif()
  if(NOT L_INCLUDE_ROOT)
    set(L_INCLUDE_ROOT ${PROJECT_SOURCE_DIR}/pkg)
  endif()
  set(compiled ${L_SRCS})
  list(FILTER compiled INCLUDE REGEX "\\.(cpp|cc)$")
  if(compiled)
    add_library(${target} ${L_SRCS} ${L_HDRS})
    target_include_directories(${target} PUBLIC ${L_INCLUDE_ROOT})
    target_link_libraries(${target} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  else()
    if(L_PRIVATE_DEPS)
      message(FATAL_ERROR "suite_library(${L_NAME}): a library without sources has no PRIVATE_DEPS")
    endif()
    add_library(${target} INTERFACE ${L_SRCS} ${L_HDRS})
    target_include_directories(${target} INTERFACE ${L_INCLUDE_ROOT})
    target_link_libraries(${target} INTERFACE ${L_DEPS})
  endif()
  add_library(${L_NAME} ALIAS ${target})
  list(TRANSFORM L_HDRS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set_target_properties(${target} PROPERTIES SUITE_KIND library SUITE_ALIAS ${L_NAME}
                                             SUITE_HDRS "${L_HDRS}" SUITE_TESTONLY ${L_TESTONLY})
endfunction()

# suite_test(NAME name SRCS a_test.cpp helpers.h ... DEPS ns::lib ...)
# One GoogleTest binary for a package, its cases registered with CTest one by one. Its files
# may include the private headers of the libraries of its own folder.
function(suite_test)
  if(NOT SUITE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${T_NAME} ${T_SRCS})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                             SUITE_KIND test)
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE SUITE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit
      ENVIRONMENT "SUITE_SOURCE_DIR=${PROJECT_SOURCE_DIR};SUITE_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# suite_tests(TARGET target LIBRARIES ns::lib ...)
# Marks an executable outside the libraries' folder (a fuzz target, a benchmark, a test's
# helper program) as a test of those libraries: like their unit tests, its files may include
# their private headers, and it may link test-only libraries.
function(suite_tests)
  cmake_parse_arguments(T "" "TARGET" "LIBRARIES" ${ARGN})
  set_target_properties(${T_TARGET} PROPERTIES SUITE_KIND test SUITE_TESTS "${T_LIBRARIES}")
endfunction()

# suite_embed(TARGET target NAMESPACE ns VARIABLE name FILES f1 f2 ...)
# Compiles the files' bytes into the target as
#   const std::array<ns::EmbeddedFile, N> ns::name, each {file name, contents}, sorted by name.
function(suite_embed)
  cmake_parse_arguments(E "" "TARGET;NAMESPACE;VARIABLE;HEADER" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_VARIABLE}_embedded.cpp)
  string(REPLACE ";" "," files_arg "${E_FILES}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${E_NAMESPACE} -DVARIABLE=${E_VARIABLE}
            -DHEADER=${E_HEADER} -DFILES=${files_arg} -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${E_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${E_VARIABLE}")
  target_sources(${E_TARGET} PRIVATE ${out})
endfunction()

# All targets defined in `dir` and the folders below it.
function(_suite_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _suite_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# `out` set to the JSON array of the strings that follow.
function(_suite_json_strings out)
  set(items)
  foreach(v IN LISTS ARGN)
    string(REPLACE "\\" "\\\\" v "${v}")
    string(REPLACE "\"" "\\\"" v "${v}")
    list(APPEND items "\"${v}\"")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

# suite_check_includes()
# Called once all targets are defined: writes the manifest of the libraries, programs and tests
# (headers, sources, links, include directories) and adds check_includes, a target of ALL that
# runs cmake/check_includes.py over it whenever a source changes. A file that includes a private
# header of another target, or a header of a target it does not link, fails the build.
function(suite_check_includes)
  # Debian's interpreter, as the tests use it, unless one is given: an interpreter shim found
  # first on PATH can take longer to start than the check takes to run.
  if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3)
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  _suite_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(records)
  set(files)
  foreach(t ${targets})
    get_property(type TARGET ${t} PROPERTY TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_property(kind TARGET ${t} PROPERTY SUITE_KIND)
    if(NOT kind)
      if(type STREQUAL "EXECUTABLE")
        set(kind program)
      else()
        set(kind library)
      endif()
    endif()
    get_property(dir TARGET ${t} PROPERTY SOURCE_DIR)
    get_property(alias TARGET ${t} PROPERTY SUITE_ALIAS)
    get_property(testonly TARGET ${t} PROPERTY SUITE_TESTONLY)
    if(testonly)
      set(testonly true)
    else()
      set(testonly false)
    endif()
    set(record "{\"name\": \"${t}\", \"alias\": \"${alias}\", \"type\": \"${type}\", \"kind\": \"${kind}\", \"testonly\": ${testonly}, \"dir\": \"${dir}\"")
    foreach(field hdrs=SUITE_HDRS srcs=SOURCES tests=SUITE_TESTS link=LINK_LIBRARIES
                  interface_link=INTERFACE_LINK_LIBRARIES include_dirs=INCLUDE_DIRECTORIES
                  interface_include_dirs=INTERFACE_INCLUDE_DIRECTORIES)
      string(REPLACE "=" ";" field ${field})
      list(GET field 0 key)
      list(GET field 1 prop)
      get_property(value TARGET ${t} PROPERTY ${prop})
      _suite_json_strings(json ${value})
      string(APPEND record ",\n     \"${key}\": ${json}")
    endforeach()
    list(APPEND records "    ${record}}")
    get_property(sources TARGET ${t} PROPERTY SOURCES)
    foreach(s ${sources})
      if(NOT IS_ABSOLUTE ${s})
        set(s ${dir}/${s})
      endif()
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${s} in_source)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${s} in_binary)
      if(in_source AND NOT in_binary)
        list(APPEND files ${s})
      endif()
    endforeach()
  endforeach()
  list(JOIN records ",\n" joined)
  set(manifest ${PROJECT_BINARY_DIR}/target_manifest.json)
  set(SUITE_MANIFEST_TEXT "{\"source_dir\": \"${PROJECT_SOURCE_DIR}\", \"binary_dir\": \"${PROJECT_BINARY_DIR}\", \"targets\": [\n${joined}\n]}\n")
  file(CONFIGURE OUTPUT ${manifest} CONTENT "@SUITE_MANIFEST_TEXT@" @ONLY)
  set(stamp ${PROJECT_BINARY_DIR}/check_includes.stamp)
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_includes.py)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${script} ${manifest}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${script} ${manifest} ${files}
    COMMENT "Checking the includes against the targets' public and private headers"
    VERBATIM)
  add_custom_target(check_includes ALL DEPENDS ${stamp})
  if(SUITE_BUILD_TESTS)
    add_test(NAME build.CheckIncludes
             COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_includes_test.py)
    set_tests_properties(build.CheckIncludes PROPERTIES LABELS unit)
  endif()
endfunction()
