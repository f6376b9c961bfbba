# static_link_option(<var> <library>...)
#
# Sets <var> to the first of -static-pie and -static with which a C++
# program using the given libraries links and starts, or to the empty text
# when neither does. -static-pie comes first: the program keeps its address
# randomisation. Starting the program matters as much as linking it: some
# combinations link and crash at once (with g++ 12, -static-pie together
# with -static-libstdc++ -static-libgcc).
include(CheckCXXSourceCompiles)
include(CheckCXXSourceRuns)

function(static_link_option var)
  set(CMAKE_REQUIRED_LIBRARIES ${ARGN})
  set(CMAKE_REQUIRED_QUIET ON)
  # The C++ runtime, exceptions and libxcrypt: what telnet-login uses.
  set(source [[
    #include <crypt.h>
    #include <string.h>
    #include <string>
    #include <vector>
    int main(int argc, char**) {
      std::vector<std::string> v(static_cast<size_t>(argc), "x");
      crypt_data data;
      memset(&data, 0, sizeof data);
      const char* h = crypt_rn("password", "ab", &data, sizeof data);
      return h != nullptr && h[0] != '*' && v.size() == 1 ? 0 : 1;
    }
  ]])
  foreach(option -static-pie -static)
    string(MAKE_C_IDENTIFIER "LINK${option}_WORKS" result)
    set(CMAKE_REQUIRED_LINK_OPTIONS ${option})
    set(CMAKE_REQUIRED_FLAGS "")
    if(option STREQUAL "-static-pie")
      set(CMAKE_REQUIRED_FLAGS -fPIE)
    endif()
    if(CMAKE_CROSSCOMPILING)
      check_cxx_source_compiles("${source}" ${result})
    else()
      check_cxx_source_runs("${source}" ${result})
    endif()
    if(${result})
      set(${var} ${option} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${var} "" PARENT_SCOPE)
endfunction()
