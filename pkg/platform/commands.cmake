# The subcommand parser: command tree, help, usage and shell completion.
target_sources(platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/commands.cpp)
suite_test(NAME platform_commands_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp
           LIBS platform)
