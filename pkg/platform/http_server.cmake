# The HTTP server side: connection core, asynchronous server on Boost.Asio/Beast, router.
find_package(Boost 1.74 REQUIRED)

add_library(platform_http_server http_server.cpp router.cpp)
add_library(platform::http_server ALIAS platform_http_server)
target_link_libraries(platform_http_server PUBLIC platform PRIVATE Boost::headers Threads::Threads)

suite_test(NAME platform_http_server_test
  SOURCES http_server_test.cpp router_test.cpp
  LIBS platform_http_server Threads::Threads)
