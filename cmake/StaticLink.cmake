# check_static_link(<var> <library>...)
#
# Sets the cache variable <var> to true when a C++ program linked fully
# static (-static) with the given libraries links and starts. Starting it
# matters as much as linking it: some combinations link and crash at once
# (with g++ 12, -static-pie together with -static-libstdc++ -static-libgcc).
include(CheckCXXSourceCompiles)
include(CheckCXXSourceRuns)

function(check_static_link var)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static)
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
  if(CMAKE_CROSSCOMPILING)
    check_cxx_source_compiles("${source}" ${var})
  else()
    check_cxx_source_runs("${source}" ${var})
  endif()
endfunction()
