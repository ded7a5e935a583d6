# The metrics layer: descriptors, constant gauges, registry; the exposition formats (text,
# OpenMetrics, protocol buffers from our own metrics.proto), gzip and the HTTP handler.
find_package(Protobuf REQUIRED)
find_package(ZLIB REQUIRED)

add_library(platform_metrics metrics.cpp exposition.cpp)
add_library(platform::metrics ALIAS platform_metrics)
# Generated code goes outside pkg/, where the linters do not hold it to our rules.
set(metrics_proto_dir ${CMAKE_BINARY_DIR}/generated/metrics_proto)
file(MAKE_DIRECTORY ${metrics_proto_dir})
protobuf_generate(TARGET platform_metrics LANGUAGE cpp PROTOS metrics.proto
                  PROTOC_OUT_DIR ${metrics_proto_dir})
target_include_directories(platform_metrics PRIVATE ${metrics_proto_dir})
target_link_libraries(platform_metrics
  PUBLIC platform platform_http_server
  PRIVATE protobuf::libprotobuf ZLIB::ZLIB Threads::Threads)

suite_test(NAME platform_metrics_test
  SOURCES metrics_test.cpp exposition_test.cpp
  LIBS platform_metrics protobuf::libprotobuf ZLIB::ZLIB)
if(SUITE_BUILD_TESTS)
  target_include_directories(platform_metrics_test PRIVATE ${metrics_proto_dir})
endif()
