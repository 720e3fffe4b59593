# The usual hardening of programs that read what a network sends, on by
# default (QV_HARDEN=OFF leaves the compiler's own defaults):
#
#   -fstack-protector-strong       a canary in every function with a local
#                                  array or a local whose address is taken
#   -D_FORTIFY_SOURCE=2            checked variants of the string and memory
#                                  functions where sizes are known; only in the
#                                  optimised configurations (the checks need
#                                  the optimiser, and glibc warns without it)
#   -fPIE / -pie                   a position-independent program (the
#                                  compiler's default on Debian already)
#   -Wl,-z,relro,-z,now            relocations read-only and every symbol bound
#                                  at start
#
# A distribution's own flags win: these go IN FRONT of CFLAGS, CXXFLAGS and
# LDFLAGS (and of CMAKE_<LANG>_FLAGS and CMAKE_EXE_LINKER_FLAGS given on the
# command line), so a later -fno-stack-protector, -no-pie or -Wl,-z,lazy
# there overrides them. _FORTIFY_SOURCE is left alone when those flags or the
# compiler already define it, since redefining it with another level is a
# warning (an error under QV_WERROR).
#
# The project builds programs and static libraries only, so the link flags
# go on the programs alone.
#
# Under a sanitizer (a -fsanitize= in the flags or in the compile options of
# this folder, where QV_SANITIZE puts its own before this file is included)
# _FORTIFY_SOURCE stays off: the checked variants bypass AddressSanitizer's
# own, more thorough, interceptors.
#
# Sets QV_HARDEN_FORTIFY: whether this build type gets _FORTIFY_SOURCE from
# here, for the packaging check.
option(QV_HARDEN "Build with stack protector, _FORTIFY_SOURCE, PIE and immediate binding" ON)
set(QV_HARDEN_FORTIFY OFF)
if(NOT QV_HARDEN)
  return()
endif()

include(CheckCXXSourceCompiles)

set(qv_harden_compile "-fstack-protector-strong -fPIE")
set(qv_harden_link "-pie -Wl,-z,relro,-z,now")
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS "${qv_harden_compile} ${CMAKE_${lang}_FLAGS}")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS "${qv_harden_link} ${CMAKE_EXE_LINKER_FLAGS}")

get_directory_property(qv_directory_options COMPILE_OPTIONS)
set(qv_all_flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} ${qv_directory_options}")
foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
  string(APPEND qv_all_flags " ${CMAKE_C_FLAGS_${config}} ${CMAKE_CXX_FLAGS_${config}}")
endforeach()

set(qv_fortify ON)
if(qv_all_flags MATCHES "-fsanitize=")
  set(qv_fortify OFF)
elseif(qv_all_flags MATCHES "_FORTIFY_SOURCE")
  set(qv_fortify OFF)
else()
  # Some compilers define it themselves when optimising.
  set(CMAKE_REQUIRED_FLAGS "-O2")
  check_cxx_source_compiles("
    #ifdef _FORTIFY_SOURCE
    #error defined by the compiler
    #endif
    int main() { return 0; }" QV_COMPILER_LEAVES_FORTIFY_UNSET)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT QV_COMPILER_LEAVES_FORTIFY_UNSET)
    set(qv_fortify OFF)
  endif()
endif()

if(qv_fortify)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" qv_build_type)
  if(qv_build_type MATCHES "^(RELEASE|RELWITHDEBINFO|MINSIZEREL)$")
    set(QV_HARDEN_FORTIFY ON)
  endif()
  # In front of the configuration's own flags (-O2 -g -DNDEBUG and so on),
  # which a distribution may set as well.
  foreach(lang C CXX)
    foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
      set(CMAKE_${lang}_FLAGS_${config} "-D_FORTIFY_SOURCE=2 ${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()
