# Helpers shared by the packages' CMakeLists.

# suite_test(NAME name SOURCES a_test.cpp ... LIBS lib ...)
# One GoogleTest binary for a package, its cases registered with CTest one by one.
function(suite_test)
  if(NOT SUITE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE SUITE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit
      ENVIRONMENT "SUITE_SOURCE_DIR=${PROJECT_SOURCE_DIR};SUITE_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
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
