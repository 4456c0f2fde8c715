# cmake --install: headers, both shared libraries, the CMake package
# (find_package(tavopkg CONFIG) -> tavopkg::tavopkg) and tavopkg.pc.
include(CMakePackageConfigHelpers)

set(TAVOPKG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavopkg)

install(TARGETS tavopkg tavoplatform
  EXPORT tavopkgTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tavopkg
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/tavoplatform
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

install(EXPORT tavopkgTargets NAMESPACE tavopkg:: DESTINATION ${TAVOPKG_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tavopkgConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tavopkgConfig.cmake
  INSTALL_DESTINATION ${TAVOPKG_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tavopkgConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tavopkgConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/tavopkgConfigVersion.cmake
  DESTINATION ${TAVOPKG_CMAKE_DIR})

configure_file(${CMAKE_CURRENT_LIST_DIR}/tavopkg.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tavopkg.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tavopkg.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
