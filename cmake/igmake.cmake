# igmake: writes instance group files from their text form. Its parser and
# layout writer form a library that the tool's tests link too.
add_library(igmake_lib STATIC
  ${CMAKE_SOURCE_DIR}/tools/igmake/ig_text.cpp
  ${CMAKE_SOURCE_DIR}/tools/igmake/legacy_writer.cpp)
target_link_libraries(igmake_lib PUBLIC kv3d)
add_executable(igmake ${CMAKE_SOURCE_DIR}/tools/igmake/main.cpp)
target_link_libraries(igmake PRIVATE igmake_lib)
set_target_properties(igmake PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools/igmake)
