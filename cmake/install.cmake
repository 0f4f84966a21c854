# What `cmake --install` puts under the prefix: the shell, the header, the library, a
# pkg-config file and a CMake package; and the Debian package `cpack -G DEB` makes of it.
include(CMakePackageConfigHelpers)

install(TARGETS romsmith RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/romsmith/romsmith.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/romsmith)
install(TARGETS ${ROMSMITH_LIBRARY_TARGETS} EXPORT romsmithTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(ROMSMITH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/romsmith)
install(EXPORT romsmithTargets NAMESPACE romsmith:: DESTINATION ${ROMSMITH_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/romsmithConfig.cmake.in
  ${PROJECT_BINARY_DIR}/romsmithConfig.cmake INSTALL_DESTINATION ${ROMSMITH_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/romsmithConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/romsmithConfig.cmake
        ${PROJECT_BINARY_DIR}/romsmithConfigVersion.cmake DESTINATION ${ROMSMITH_CMAKE_DIR})

# pkg-config: the prefix is found from the file's own place, so the file stays right
# under whatever prefix `cmake --install --prefix` or a package puts it.
file(RELATIVE_PATH ROMSMITH_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" ROMSMITH_PC_TO_PREFIX "${ROMSMITH_PC_TO_PREFIX}")
set(ROMSMITH_PC_DEPS "-lz -llzma -lzstd -llz4 -llzo2 -larchive -lstdc++ -lpthread")
if(ROMSMITH_SANITIZE)
  set(ROMSMITH_PC_DEPS "${ROMSMITH_PC_DEPS} -fsanitize=${ROMSMITH_SANITIZE}")
endif()
if(ROMSMITH_BUILD_SHARED)
  set(ROMSMITH_PC_LIBS "")
  set(ROMSMITH_PC_LIBS_PRIVATE "${ROMSMITH_PC_DEPS}")
else()
  set(ROMSMITH_PC_LIBS " ${ROMSMITH_PC_DEPS}")
  set(ROMSMITH_PC_LIBS_PRIVATE "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/romsmith.pc.in ${PROJECT_BINARY_DIR}/romsmith.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/romsmith.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(CPACK_PACKAGE_NAME romsmith)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "build, inspect and edit set-top box flash images")
set(CPACK_PACKAGE_CONTACT "romsmith developers <romsmith@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, zlib1g, liblzma5, libzstd1, liblz4-1, liblzo2-2, libarchive13")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_GENERATOR DEB)
include(CPack)
