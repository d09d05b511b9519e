# The brindle tool: its loader as a library that the tests link, and the
# program.
add_library(brindle_lib STATIC ${CMAKE_SOURCE_DIR}/tools/brindle/load_instance_group.cpp)
target_link_libraries(brindle_lib PUBLIC kv3d)
add_executable(brindle ${CMAKE_SOURCE_DIR}/tools/brindle/main.cpp)
# The whole core library, so that its start-up objects (the built-in commands,
# the main-thread object, the named timers) exist in the tool before main.
target_link_libraries(brindle PRIVATE -Wl,--whole-archive kvmisc -Wl,--no-whole-archive brindle_lib)
set_target_properties(brindle PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools/brindle)
include(GNUInstallDirs)
install(TARGETS brindle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/brindle.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
