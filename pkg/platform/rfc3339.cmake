# RFC 3339 times with their zone offset: part of the core platform library.
target_sources(platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rfc3339.cpp)
suite_test(NAME platform_rfc3339_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rfc3339_test.cpp
           LIBS platform)
