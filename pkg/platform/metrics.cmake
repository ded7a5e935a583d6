# The metrics layer: descriptors, constant gauges, registry; the exposition formats (text,
# OpenMetrics, protocol buffers from our own metrics.proto), gzip and the HTTP handler.
find_package(Protobuf REQUIRED)
find_package(ZLIB REQUIRED)

add_library(platform_metrics metrics.cpp exposition.cpp)
add_library(platform::metrics ALIAS platform_metrics)
protobuf_generate(TARGET platform_metrics LANGUAGE cpp PROTOS metrics.proto)
target_include_directories(platform_metrics PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(platform_metrics
  PUBLIC platform platform_http_server
  PRIVATE protobuf::libprotobuf ZLIB::ZLIB Threads::Threads)

suite_test(NAME platform_metrics_test
  SOURCES metrics_test.cpp exposition_test.cpp
  LIBS platform_metrics protobuf::libprotobuf ZLIB::ZLIB)
if(SUITE_BUILD_TESTS)
  target_include_directories(platform_metrics_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
endif()
