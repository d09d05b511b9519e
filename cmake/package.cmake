# Installing: the tools, the report window module, the libraries with their
# headers under include/, the man pages (with the tools), and a CMake package:
# find_package(brindle) gives the targets kvmisc::kvmisc and kv3d::kv3d, and
# with the component ig (find_package(brindle COMPONENTS ig)) kvig::kvig.
include(CMakePackageConfigHelpers)

install(TARGETS kvreport LIBRARY DESTINATION ${KV_REPORT_MODULE_INSTALL_DIR})
install(TARGETS kvmisc EXPORT kvmiscTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kv3d EXPORT kv3dTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kvig EXPORT kvigTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/misc/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/misc FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/3d/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/3d FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/ig/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ig FILES_MATCHING PATTERN "*.h")

set(KV_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/brindle)
install(EXPORT kvmiscTargets NAMESPACE kvmisc:: DESTINATION ${KV_PACKAGE_DIR})
install(EXPORT kv3dTargets NAMESPACE kv3d:: DESTINATION ${KV_PACKAGE_DIR})
install(EXPORT kvigTargets NAMESPACE kvig:: DESTINATION ${KV_PACKAGE_DIR})
# The config file finds what kvig links beyond nlohmann_json: simdjson, when
# kvig links it, must be found for the component ig.
get_target_property(KV_IG_LINKS kvig LINK_LIBRARIES)
set(KV_IG_NEEDS_SIMDJSON FALSE)
if(KV_IG_LINKS MATCHES "simdjson")
  set(KV_IG_NEEDS_SIMDJSON TRUE)
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/brindleConfig.cmake.in
  ${PROJECT_BINARY_DIR}/brindleConfig.cmake INSTALL_DESTINATION ${KV_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/brindleConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/brindleConfig.cmake ${PROJECT_BINARY_DIR}/brindleConfigVersion.cmake
  DESTINATION ${KV_PACKAGE_DIR})
