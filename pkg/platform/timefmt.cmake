# Instants in UTC and their plain text form.
target_sources(platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/timefmt.cpp)
suite_test(NAME platform_timefmt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/timefmt_test.cpp
           LIBS platform)
