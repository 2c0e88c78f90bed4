# Installs the libraries, the public headers, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

set(KORVANE_SEQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/korvane-seq)

install(TARGETS korvane-seq EXPORT korvane-seq-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET korvane-seq-describe)
  install(TARGETS korvane-seq-describe EXPORT korvane-seq-targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_BINARY_DIR}/include/korvane-seq/describe/Export.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvane-seq/describe)
  # Relocatable: the prefix is found from where the .pc file lies.
  file(RELATIVE_PATH KORVANE_DESCRIBE_PC_TO_PREFIX
       ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" KORVANE_DESCRIBE_PC_TO_PREFIX "${KORVANE_DESCRIBE_PC_TO_PREFIX}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/korvane-seq-describe.pc.in
                 ${PROJECT_BINARY_DIR}/korvane-seq-describe.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/korvane-seq-describe.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/korvane-seq
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/include/korvane-seq/Export.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvane-seq)
install(EXPORT korvane-seq-targets NAMESPACE korvane::
        DESTINATION ${KORVANE_SEQ_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/korvane-seq-config.cmake.in
                              ${PROJECT_BINARY_DIR}/korvane-seq-config.cmake
                              INSTALL_DESTINATION ${KORVANE_SEQ_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korvane-seq-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/korvane-seq-config.cmake
              ${PROJECT_BINARY_DIR}/korvane-seq-config-version.cmake
        DESTINATION ${KORVANE_SEQ_CMAKE_DIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/korvane-seq.pc.in
               ${PROJECT_BINARY_DIR}/korvane-seq.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/korvane-seq.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
