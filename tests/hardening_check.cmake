# Fails when a built program (PROGRAM) lacks the hardening of the Debian
# package's build: relocations read-only once resolved (BIND_NOW and a RELRO
# segment that holds every GOT section, the static program's IFUNC slots
# included), the stack protector, and, with FORTIFY=1, fortified C library
# calls (the *_chk functions).
#   cmake -DPROGRAM=path -DREADELF=readelf -DNM=nm -DFORTIFY=1 -P hardening_check.cmake
function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed")
  endif()
  set(${out} "\n${text}" PARENT_SCOPE)
endfunction()

set(missing "")
run(dynamic ${READELF} -dW ${PROGRAM})
if(NOT dynamic MATCHES "BIND_NOW" AND NOT dynamic MATCHES "Flags:[^\n]* NOW")
  list(APPEND missing "BIND_NOW (-z now)")
endif()

run(segments ${READELF} -lW ${PROGRAM})
if(NOT segments MATCHES "\n *GNU_RELRO +0x[0-9a-f]+ 0x([0-9a-f]+) 0x[0-9a-f]+ 0x[0-9a-f]+ 0x([0-9a-f]+)")
  list(APPEND missing "a RELRO segment (-z relro)")
else()
  math(EXPR relro_start "0x${CMAKE_MATCH_1}")
  math(EXPR relro_end "0x${CMAKE_MATCH_1} + 0x${CMAKE_MATCH_2}")
  run(sections ${READELF} -SW ${PROGRAM})
  string(REGEX MATCHALL " \\.got[.a-z]* +[A-Z]+ +[0-9a-f]+ [0-9a-f]+ [0-9a-f]+" gots "${sections}")
  foreach(got ${gots})
    string(REGEX MATCH "(\\.got[.a-z]*) +[A-Z]+ +([0-9a-f]+) [0-9a-f]+ ([0-9a-f]+)" _ "${got}")
    set(name ${CMAKE_MATCH_1})
    math(EXPR start "0x${CMAKE_MATCH_2}")
    math(EXPR end "0x${CMAKE_MATCH_2} + 0x${CMAKE_MATCH_3}")
    if(start LESS relro_start OR end GREATER relro_end)
      list(APPEND missing "${name} under RELRO")
    endif()
  endforeach()
endif()

run(symbols ${NM} -a ${PROGRAM})
if(NOT symbols MATCHES "\n[0-9a-f ]+ [TtUW] __stack_chk_fail[@\n]")
  list(APPEND missing "the stack protector (__stack_chk_fail)")
endif()
if(FORTIFY)
  # Functions that only fortified callers use (the C library's own code
  # does not call them).
  if(NOT symbols MATCHES "\n[0-9a-f ]+ [TtUW] __(memcpy|explicit_bzero|read|snprintf|fprintf|printf|vsnprintf|syslog|fdelt)_chk[@\n]")
    list(APPEND missing "_FORTIFY_SOURCE (no *_chk call)")
  endif()
endif()

if(missing)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "${PROGRAM} lacks: ${missing}")
endif()
