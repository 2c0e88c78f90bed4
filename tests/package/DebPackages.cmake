# Makes the Debian packages of the build with CPack, unpacks the library's two (dpkg -x)
# into an empty root, and builds and runs a consumer against that root with the CMake
# package and with pkg-config.
file(REMOVE_RECURSE ${WORK_DIR})
set(root ${WORK_DIR}/root)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()

run(${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/debs)
file(GLOB debs ${WORK_DIR}/debs/*.deb)
foreach(name libkorvane-seq${SOVERSION} libkorvane-seq-dev)
  set(found "")
  foreach(deb IN LISTS debs)
    get_filename_component(file ${deb} NAME)
    if(file MATCHES "^${name}_")
      set(found ${deb})
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "no package ${name} among ${debs}")
  endif()
  execute_process(COMMAND ${DPKG_DEB} --field ${found} Package Depends OUTPUT_VARIABLE fields)
  message(STATUS "${fields}")
  run(${DPKG_DEB} -x ${found} ${root})
endforeach()

set(usr ${root}/usr)
# Each of the project's libraries follows the SONAME policy: major.minor while the major
# version is 0.
file(GLOB libraries RELATIVE ${usr}/${LIBDIR} ${usr}/${LIBDIR}/libkorvane-seq*.so.*.*.*)
if(NOT libraries)
  message(FATAL_ERROR "no library of the project in ${usr}/${LIBDIR}")
endif()
foreach(library IN LISTS libraries)
  string(REGEX REPLACE "\\.so\\..*$" ".so.${SOVERSION}" soname ${library})
  if(NOT EXISTS ${usr}/${LIBDIR}/${soname})
    message(FATAL_ERROR "${library} comes without ${soname}")
  endif()
endforeach()
run(${CMAKE_COMMAND} -S ${PACKAGE_DIR}/consumer -B ${WORK_DIR}/config
    -Dkorvane-seq_DIR=${usr}/${LIBDIR}/cmake/korvane-seq -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/config -j 2 --target consumer)
run(${WORK_DIR}/config/consumer)

set(ENV{PKG_CONFIG_PATH} ${usr}/${LIBDIR}/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs korvane-seq
                OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT flags MATCHES "-I${usr}/")
  message(FATAL_ERROR "pkg-config does not describe the unpacked root: '${flags}'")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++17 ${PACKAGE_DIR}/consumer/main.cpp ${flags} -o ${WORK_DIR}/pkg-config-consumer)
set(ENV{LD_LIBRARY_PATH} ${usr}/${LIBDIR})
run(${WORK_DIR}/pkg-config-consumer)

# The runner's package, when the runner was built: it runs from the unpacked root.
file(GLOB runner_deb ${WORK_DIR}/debs/korvane-seq-run_*.deb)
if(runner_deb)
  run(${DPKG_DEB} -x ${runner_deb} ${root})
  unset(ENV{LD_LIBRARY_PATH})
  execute_process(COMMAND ${usr}/bin/korvane-seq-run --version OUTPUT_VARIABLE version
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${usr}/share/man/man1/korvane-seq-run.1)
    message(FATAL_ERROR "the unpacked runner does not run (${rc}: ${version})")
  endif()
endif()
