# Installs the built project into a fresh staging prefix, then configures, builds and
# runs a small consumer that finds it with find_package and with pkg-config.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)
if(EXISTS ${WORK_DIR}/build/describe_consumer)
  run(${WORK_DIR}/build/describe_consumer)
endif()

find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --define-prefix --cflags --libs korvane-seq
                  OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT flags MATCHES "-lkorvane-seq")
    message(FATAL_ERROR "pkg-config does not describe korvane-seq: '${flags}'")
  endif()
  # The description component's file finds its prefix from where it lies.
  if(EXISTS ${prefix}/lib/pkgconfig/korvane-seq-describe.pc)
    execute_process(COMMAND ${PKG_CONFIG} --cflags --libs korvane-seq-describe
                    OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0 OR NOT flags MATCHES "-L${prefix}/lib/pkgconfig/../../lib"
       OR NOT flags MATCHES "-lkorvane-seq-describe")
      message(FATAL_ERROR "pkg-config does not place korvane-seq-describe: '${flags}'")
    endif()
  endif()
endif()
