# The text-template renderer of the generated configuration files.
add_library(platform_template template.cpp)
add_library(platform::template ALIAS platform_template)
target_link_libraries(platform_template PUBLIC platform)
suite_test(NAME platform_template_test SOURCES template_test.cpp LIBS platform_template)
