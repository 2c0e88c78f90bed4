# Installs the libraries, the public headers, a CMake package (also usable from the build
# tree) and pkg-config files. Components: runtime (the shared libraries and the docs),
# development (headers, link files, package files); apps/ and python/ add theirs.
include(CMakePackageConfigHelpers)

set(KORVANE_SEQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/korvane-seq)

install(TARGETS korvane-seq EXPORT korvane-seq-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
                COMPONENT runtime NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/korvane-seq
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/include/korvane-seq/Export.h
              ${PROJECT_BINARY_DIR}/include/korvane-seq/Version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvane-seq COMPONENT development)
install(EXPORT korvane-seq-targets NAMESPACE korvane::
        DESTINATION ${KORVANE_SEQ_CMAKE_DIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# The build tree is a package as well: -Dkorvane-seq_DIR=<build> uses it uninstalled.
export(EXPORT korvane-seq-targets NAMESPACE korvane::
       FILE ${PROJECT_BINARY_DIR}/korvane-seq-targets.cmake)

if(KORVANE_SEQ_EXTERNAL_TOOLS)
  set(KORVANE_SEQ_TOOLS_DIR ${korvane-tools_DIR})
else()
  set(KORVANE_SEQ_TOOLS_DIR "")
endif()
set(KORVANE_SEQ_BOOST_DIR ${Boost_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/korvane-seq-config.cmake.in
                              ${PROJECT_BINARY_DIR}/korvane-seq-config.cmake
                              INSTALL_DESTINATION ${KORVANE_SEQ_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korvane-seq-config-version.cmake
                                 COMPATIBILITY ${KORVANE_SEQ_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/korvane-seq-config.cmake
              ${PROJECT_BINARY_DIR}/korvane-seq-config-version.cmake
        DESTINATION ${KORVANE_SEQ_CMAKE_DIR} COMPONENT development)

# pkg-config files find their prefix from their own place (${pcfiledir}), so a moved
# prefix and an unpacked package work as they are.
set(KORVANE_SEQ_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${KORVANE_SEQ_PC_DIR}")
  set(KORVANE_SEQ_PC_PREFIX "")
  file(RELATIVE_PATH KORVANE_SEQ_PC_PREFIX ${KORVANE_SEQ_PC_DIR} ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH KORVANE_SEQ_PC_PREFIX /root/${KORVANE_SEQ_PC_DIR} /root)
endif()
string(REGEX REPLACE "/$" "" KORVANE_SEQ_PC_PREFIX "${KORVANE_SEQ_PC_PREFIX}")
# Debian's Boost has no pkg-config files: Boost.Thread is named by its link flags.
set(KORVANE_SEQ_PC_LIBS "-lboost_thread -pthread")
set(KORVANE_SEQ_PC_CFLAGS "-pthread")
if(KORVANE_SEQ_EXTERNAL_TOOLS)
  # The maker's tools come without a pkg-config file: their place as CMake found them.
  set(KORVANE_SEQ_PC_REQUIRES "")
  get_target_property(_tools_includes korvane::tools INTERFACE_INCLUDE_DIRECTORIES)
  foreach(dir IN LISTS _tools_includes)
    string(APPEND KORVANE_SEQ_PC_CFLAGS " -I${dir}")
  endforeach()
  string(PREPEND KORVANE_SEQ_PC_LIBS "-L$<TARGET_LINKER_FILE_DIR:korvane::tools> -lkorvane-tools ")
else()
  set(KORVANE_SEQ_PC_REQUIRES "korvane-seq-tools = ${PROJECT_VERSION}")
endif()
set(KORVANE_SEQ_TOOLS_PC_CFLAGS "")
if(NOT KORVANE_SEQ_SHARED)
  set(KORVANE_SEQ_PC_CFLAGS "${KORVANE_SEQ_PC_CFLAGS} -DKORVANE_SEQ_STATIC_DEFINE")
  set(KORVANE_SEQ_TOOLS_PC_CFLAGS "-DKORVANE_TOOLS_STATIC_DEFINE")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/korvane-seq.pc.in
               ${PROJECT_BINARY_DIR}/korvane-seq.pc.in.gen @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/korvane-seq.pc
     INPUT ${PROJECT_BINARY_DIR}/korvane-seq.pc.in.gen)
install(FILES ${PROJECT_BINARY_DIR}/korvane-seq.pc
        DESTINATION ${KORVANE_SEQ_PC_DIR} COMPONENT development)
if(NOT KORVANE_SEQ_EXTERNAL_TOOLS)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/korvane-seq-tools.pc.in
                 ${PROJECT_BINARY_DIR}/korvane-seq-tools.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/korvane-seq-tools.pc
          DESTINATION ${KORVANE_SEQ_PC_DIR} COMPONENT development)
endif()
# The description component (target korvane-seq-describe) has a pkg-config file of its own.
if(TARGET korvane-seq-describe)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/korvane-seq-describe.pc.in
                 ${PROJECT_BINARY_DIR}/korvane-seq-describe.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/korvane-seq-describe.pc
          DESTINATION ${KORVANE_SEQ_PC_DIR} COMPONENT development)
endif()
