# Debian packages with CPack (`cpack -G DEB` in a configured and built tree), one per
# install component, named and laid out the Debian way:
#   libkorvane-seq<soversion>  the shared libraries (the logger stand-in in its own folder)
#                              and the docs
#   libkorvane-seq-dev         headers, link files, the CMake package, pkg-config files
#   korvane-seq-run            the runner and its man page
#   python3-korvane-seq        the Python package
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for Debian's multiarch library folder.
# Dependencies are Debian's package names, from the versions this build found.
set(CPACK_PACKAGE_NAME korvane-seq)
set(CPACK_PACKAGE_VENDOR "The korvane-seq developers")
set(CPACK_PACKAGE_CONTACT "The korvane-seq developers <korvane-seq@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

set(_runtime libkorvane-seq${KORVANE_SEQ_SOVERSION})
set(_exact "${_runtime} (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(_boost ${Boost_VERSION_MAJOR}.${Boost_VERSION_MINOR}.${Boost_VERSION_PATCH})

set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "libboost-thread${_boost}, libstdc++6 (>= 12), libgcc-s1, libc6 (>= 2.34)")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Acquisition sequences for X-ray flat-panel detectors: shared library")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkorvane-seq-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${_exact}, libboost-thread${_boost}-dev | libboost-thread-dev (>= 1.74), libboost-dev (>= 1.74)")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Acquisition sequences for X-ray flat-panel detectors: development files")
if(TARGET korvane-seq-run)
  list(APPEND CPACK_COMPONENTS_ALL runner)
  set(CPACK_DEBIAN_RUNNER_PACKAGE_NAME korvane-seq-run)
  set(CPACK_DEBIAN_RUNNER_PACKAGE_SECTION science)
  set(CPACK_DEBIAN_RUNNER_PACKAGE_DEPENDS "${_exact}, libtiff6, libpng16-16")
  set(CPACK_COMPONENT_RUNNER_DESCRIPTION
      "Runs acquisition sequences described in JSON against a simulated detector")
endif()
if(TARGET korvane_seq_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-korvane-seq)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(_python ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR})
  math(EXPR _python_next "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "${_exact}, python3 (>= ${_python}), python3 (<< ${Python3_VERSION_MAJOR}.${_python_next}), python3-numpy")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Acquisition sequences for X-ray flat-panel detectors: Python package")
endif()

include(CPack)
