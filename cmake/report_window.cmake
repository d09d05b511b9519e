# The report window module libkvreport.so (misc/report_window_fltk.cpp): the
# report dialog and the clipboard copy, with FLTK and Xlib. misc/report.cpp
# loads it at run time, beside the executable or from the install folder, so
# that no program of the project links a windowing library.
include(GNUInstallDirs)
find_package(X11 REQUIRED)
find_path(KV_FLTK_INCLUDE_DIR FL/Fl.H REQUIRED)
find_library(KV_FLTK_LIBRARY fltk REQUIRED)

add_library(kvreport MODULE ${CMAKE_SOURCE_DIR}/misc/report_window_fltk.cpp)
target_include_directories(kvreport PRIVATE ${CMAKE_SOURCE_DIR} ${KV_FLTK_INCLUDE_DIR} ${X11_INCLUDE_DIR})
target_link_libraries(kvreport PRIVATE ${KV_FLTK_LIBRARY} X11::X11 Threads::Threads)
target_link_options(kvreport PRIVATE -Wl,--no-undefined)
# Beside the tool in the build tree; exports only its entry point.
set_target_properties(kvreport PROPERTIES
  PREFIX "lib" OUTPUT_NAME kvreport
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools/brindle
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
if(TARGET brindle)
  add_dependencies(brindle kvreport)
endif()

set(KV_REPORT_MODULE_DIR ${CMAKE_INSTALL_FULL_LIBDIR} CACHE PATH "Folder the report window module is installed to")
target_compile_definitions(kvmisc PRIVATE KV_REPORT_MODULE_DIR="${KV_REPORT_MODULE_DIR}")
install(TARGETS kvreport LIBRARY DESTINATION ${KV_REPORT_MODULE_DIR})
