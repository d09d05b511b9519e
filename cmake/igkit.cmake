# igkit: inspects, validates, converts and maps instance group files. Its
# modules form a library that the tool's tests link too. JSON_DIAGNOSTICS
# changes the layout of nlohmann-json's values, so it is set for every user
# of the library alike (PUBLIC).
find_package(nlohmann_json 3 REQUIRED)
add_library(igkit_lib STATIC
  ${CMAKE_SOURCE_DIR}/tools/igkit/check.cpp
  ${CMAKE_SOURCE_DIR}/tools/igkit/convert.cpp
  ${CMAKE_SOURCE_DIR}/tools/igkit/deps.cpp
  ${CMAKE_SOURCE_DIR}/tools/igkit/group_load.cpp
  ${CMAKE_SOURCE_DIR}/tools/igkit/ig_json.cpp
  ${CMAKE_SOURCE_DIR}/tools/igkit/inspect.cpp
  ${CMAKE_SOURCE_DIR}/tools/igkit/legacy_writer.cpp
  ${CMAKE_SOURCE_DIR}/tools/igkit/render.cpp
  ${CMAKE_SOURCE_DIR}/tools/igkit/terminal_posix.cpp)
target_link_libraries(igkit_lib PUBLIC kv3d nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(igkit_lib PUBLIC JSON_DIAGNOSTICS=1)
add_executable(igkit ${CMAKE_SOURCE_DIR}/tools/igkit/main.cpp)
# CLI11 is header-only (Debian libcli11-dev): <CLI/CLI.hpp> is on the
# default include path.
target_link_libraries(igkit PRIVATE igkit_lib)
set_target_properties(igkit PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools/igkit)

include(GNUInstallDirs)
install(TARGETS igkit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/igkit.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
