# Warnings and sanitizers shared by every target of the project.
add_library(korvane_warnings INTERFACE)
target_compile_options(korvane_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(KORVANE_SEQ_WERROR)
  target_compile_options(korvane_warnings INTERFACE -Werror)
endif()

if(KORVANE_SEQ_SANITIZE)
  string(REPLACE "," ";" _korvane_sanitizers "${KORVANE_SEQ_SANITIZE}")
  if("thread" IN_LIST _korvane_sanitizers AND "address" IN_LIST _korvane_sanitizers)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  # -O1 (after the build type's -O2): with the instrumentation, -O2 takes about 1.7 times as
  # long to compile (ASan with UBSan), and these builds check rather than measure. -g1 keeps
  # the line tables that the reports need and compiles a quarter faster than -g.
  set(_korvane_san_flags -fsanitize=${KORVANE_SEQ_SANITIZE} -fno-omit-frame-pointer -g1 -O1)
  if("undefined" IN_LIST _korvane_sanitizers)
    list(APPEND _korvane_san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_korvane_san_flags})
  add_link_options(-fsanitize=${KORVANE_SEQ_SANITIZE})
endif()
