# Fails when the static telnet-login (PROGRAM) is not static after all, or
# contains the C library's name service: a static program that calls it
# loads the service's shared modules, which crash inside it. The system's
# users and groups are read from /etc/passwd and /etc/group instead.
#   cmake -DPROGRAM=path -DNM=nm -P static_login_check.cmake
execute_process(COMMAND ${NM} ${PROGRAM} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} ${PROGRAM} failed")
endif()
set(symbols "\n${symbols}")  # so that every line starts after a line feed
if(symbols MATCHES "\n *U [^\n]*@GLIBC")
  message(FATAL_ERROR "${PROGRAM} is linked dynamically: it uses the C library's shared object")
endif()
# The lookups that go through the name service, and its module loader.
set(found "")
foreach(name getpwnam getpwnam_r getpwuid getpwuid_r getpwent getspnam getspnam_r
             getgrnam getgrnam_r getgrgid getgrgid_r getgrent getgrouplist initgroups
             __nss_lookup_function)
  if(symbols MATCHES "\n[0-9a-f]+ [TtWw] ${name}\n")
    list(APPEND found ${name})
  endif()
endforeach()
if(found)
  list(JOIN found ", " found)
  message(FATAL_ERROR "${PROGRAM} is static and contains the name service: ${found}")
endif()
