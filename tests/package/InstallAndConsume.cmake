# Builds a consumer against the build tree's CMake package. Installs the built project into
# a staging prefix, checks where the logger stand-in went, moves the prefix elsewhere, then
# builds and runs consumers of the moved prefix three ways: the CMake package found with
# korvane-seq_DIR alone, pkg-config (whose plain -I flags show the headers' warnings, so the
# headers are also checked under -Wshadow -Werror and every BOOST_THREAD_VERSION), and
# add_subdirectory of the source tree, as a static library, from a parent with no build type
# of its own (and then that static library's installed package).
file(REMOVE_RECURSE ${WORK_DIR})
set(staged ${WORK_DIR}/staged)
set(prefix ${WORK_DIR}/moved)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${staged})
file(RENAME ${staged} ${prefix})

# The logger stand-in stays in folders of the package's own, where it cannot replace the
# maker's library or headers of the same name.
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
foreach(file IN LISTS installed)
  if(file MATCHES "korvane-tools"
     AND NOT file MATCHES "^(${LIBDIR}/korvane-seq|include/korvane-seq-tools)/")
    message(FATAL_ERROR "the stand-in installed ${file} outside its own folders")
  endif()
endforeach()

message(STATUS "CMake package of the build tree")
run(${CMAKE_COMMAND} -S ${PACKAGE_DIR}/consumer -B ${WORK_DIR}/build-tree
    -Dkorvane-seq_DIR=${BUILD_DIR} -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build-tree --target consumer)
run(${WORK_DIR}/build-tree/consumer)

message(STATUS "CMake package, korvane-seq_DIR only")
run(${CMAKE_COMMAND} -S ${PACKAGE_DIR}/consumer -B ${WORK_DIR}/config
    -Dkorvane-seq_DIR=${prefix}/${LIBDIR}/cmake/korvane-seq -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/config -j 2)
run(${WORK_DIR}/config/consumer)
run(${WORK_DIR}/config/names_consumer)
if(EXISTS ${WORK_DIR}/config/describe_consumer)
  run(${WORK_DIR}/config/describe_consumer)
endif()

message(STATUS "pkg-config")
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
# The description component's file finds its prefix from where it lies.
if(EXISTS ${prefix}/${LIBDIR}/pkgconfig/korvane-seq-describe.pc)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs korvane-seq-describe
                  OUTPUT_VARIABLE describe_flags RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT describe_flags MATCHES "-L${prefix}/"
     OR NOT describe_flags MATCHES "-lkorvane-seq-describe")
    message(FATAL_ERROR "pkg-config does not place korvane-seq-describe: '${describe_flags}'")
  endif()
endif()
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs korvane-seq
                OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT flags MATCHES "-I${prefix}/")
  message(FATAL_ERROR "pkg-config does not describe the moved prefix: '${flags}'")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
set(strict -std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Werror)
run(${CXX} ${strict} ${PACKAGE_DIR}/consumer/main.cpp ${flags} -o ${WORK_DIR}/pkg-config-consumer)
set(ENV{LD_LIBRARY_PATH} ${prefix}/${LIBDIR})
run(${WORK_DIR}/pkg-config-consumer)
foreach(version 3 4 5)
  run(${CXX} ${strict} -DBOOST_THREAD_VERSION=${version} -fsyntax-only
      ${PACKAGE_DIR}/consumer/main.cpp ${flags})
endforeach()
# A public header of the library or of the description component may come first in a
# host's file: each one that includes Boost.Thread includes the configuration of its
# features before it. (Compiling each header alone under version 4 shows the same, at a
# cost of half a minute.)
file(GLOB headers ${prefix}/include/korvane-seq/*.h ${prefix}/include/korvane-seq/describe/*.h)
foreach(header IN LISTS headers)
  file(READ ${header} text)
  string(FIND "${text}" "#include <boost/thread/" boost_at)
  string(FIND "${text}" "#include <korvane-seq/detail/BoostThreadConfig.h>" config_at)
  if(boost_at GREATER_EQUAL 0 AND (config_at LESS 0 OR config_at GREATER boost_at))
    message(FATAL_ERROR "${header} includes Boost.Thread before korvane-seq/detail/BoostThreadConfig.h")
  endif()
endforeach()

message(STATUS "add_subdirectory")
run(${CMAKE_COMMAND} -S ${PACKAGE_DIR}/subproject -B ${WORK_DIR}/subproject
    -DKORVANE_SEQ_SOURCE_DIR=${SOURCE_DIR} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/subproject -j 2)
run(${WORK_DIR}/subproject/consumer)

message(STATUS "the static library's installed CMake package")
run(${CMAKE_COMMAND} --install ${WORK_DIR}/subproject --prefix ${WORK_DIR}/static)
run(${CMAKE_COMMAND} -S ${PACKAGE_DIR}/consumer -B ${WORK_DIR}/static-config
    -Dkorvane-seq_DIR=${WORK_DIR}/static/${LIBDIR}/cmake/korvane-seq -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/static-config -j 2)
run(${WORK_DIR}/static-config/consumer)
run(${WORK_DIR}/static-config/names_consumer)
