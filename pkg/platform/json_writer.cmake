# The JSON writer layer: part of the core platform library.
target_sources(platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/json_writer.cpp)
suite_test(NAME platform_json_writer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_writer_test.cpp
           LIBS platform)
