# What a packager gets, checked cheaply (run as a test with cmake -P):
#
#   1. The project configured with BUILD_TESTING=OFF compiles, includes and
#      links nothing of tests/: the build it describes needs no test fixture.
#      (Configured only; the programs themselves are the ones the main build
#      compiles.)
#   2. That build compiles with the stack protector and _FORTIFY_SOURCE and
#      links position-independent with immediate binding; configured again
#      with a distribution's CFLAGS, CXXFLAGS and LDFLAGS, those come after
#      the build's own and so win.
#   3. `cmake --install` of the main build writes exactly Launcher.exe and
#      LauncherUpdater.exe, side by side at the top of the prefix, and the
#      licence of the embedded label font beside them.
#   4. The installed programs are hardened (when the main build is, QV_HARDEN):
#      BIND_NOW, a read-only relocation segment, PIE, __stack_chk_fail, and
#      checked *_chk functions when the main build's type gets _FORTIFY_SOURCE
#      (QV_FORTIFY_EXPECTED; not under the sanitizers).
#
# Input: QV_SOURCE_DIR, QV_BINARY_DIR (the main build, already built),
# QV_GENERATOR, QV_HARDEN and QV_FORTIFY_EXPECTED. Works in
# QV_BINARY_DIR/packaging-check, a folder of its own that it empties first and
# removes when it passes.
cmake_minimum_required(VERSION 3.25)

set(work "${QV_BINARY_DIR}/packaging-check")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

# Configures the package build into `folder`, with the NAME=VALUE items after
# the two names in its environment (a distribution's flags), and sets
# `commands` to its compile commands and `described` to those and every
# generated build file: each compile and link command it would run.
function(configure_package folder commands described)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env --unset=CFLAGS --unset=CXXFLAGS --unset=LDFLAGS ${ARGN}
            "${CMAKE_COMMAND}" -S "${QV_SOURCE_DIR}" -B "${folder}" -G "${QV_GENERATOR}"
            -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
    RESULT_VARIABLE configured OUTPUT_VARIABLE configure_output ERROR_VARIABLE configure_output)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "configuring with BUILD_TESTING=OFF ${ARGN} failed:\n${configure_output}")
  endif()
  file(READ "${folder}/compile_commands.json" text)
  set(${commands} "${text}" PARENT_SCOPE)
  file(GLOB_RECURSE generated "${folder}/*.ninja" "${folder}/*/link.txt" "${folder}/*/flags.make")
  foreach(file IN LISTS generated)
    file(READ "${file}" more)
    string(APPEND text "${more}")
  endforeach()
  set(${described} "${text}" PARENT_SCOPE)
endfunction()

# The compile command of Launcher.exe's main.cpp in `commands`.
function(main_command commands out)
  string(REGEX MATCH "\"command\": \"[^\"]*src/app/main\\.cpp" found "${commands}")
  if(NOT found)
    message(FATAL_ERROR "no compile command for src/app/main.cpp")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Fails unless `first` occurs in `text` and comes before `second`.
function(expect_before text first second what)
  string(FIND "${text}" "${first}" at_first)
  string(FIND "${text}" "${second}" at_second)
  if(at_first EQUAL -1 OR at_second EQUAL -1 OR NOT at_first LESS at_second)
    message(FATAL_ERROR "${what}: \"${first}\" must come before \"${second}\" in:\n${text}")
  endif()
endfunction()

configure_package("${work}/build" commands described)
foreach(needle "${QV_SOURCE_DIR}/tests/" "qv_test_support")
  string(FIND "${described}" "${needle}" at)
  if(NOT at EQUAL -1)
    string(SUBSTRING "${described}" ${at} 200 where)
    message(FATAL_ERROR "the build without tests still needs the tests' files: ...${where}")
  endif()
endforeach()
foreach(entry src/app/main.cpp src/updater/main.cpp)
  string(FIND "${commands}" "${QV_SOURCE_DIR}/${entry}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the build without tests does not compile ${entry}")
  endif()
endforeach()

# The package build hardens by default ...
main_command("${commands}" main)
foreach(flag -fstack-protector-strong -D_FORTIFY_SOURCE=2 -fPIE)
  string(FIND "${main}" " ${flag} " found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the package build compiles without ${flag}: ${main}")
  endif()
endforeach()
foreach(flag "-pie" "-Wl,-z,relro,-z,now")
  string(FIND "${described}" "${flag}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the package build links without ${flag}")
  endif()
endforeach()

# ... and a distribution's own flags still win: they come after the build's,
# and a _FORTIFY_SOURCE of theirs is not defined a second time.
configure_package("${work}/distribution" commands described
                  "CFLAGS=-O2 -fno-stack-protector -D_FORTIFY_SOURCE=3"
                  "CXXFLAGS=-O2 -fno-stack-protector -D_FORTIFY_SOURCE=3" "LDFLAGS=-Wl,-z,lazy")
main_command("${commands}" main)
expect_before("${main}" "-fstack-protector-strong" "-fno-stack-protector" "the distribution's CXXFLAGS")
string(FIND "${main}" "_FORTIFY_SOURCE=2" found)
if(NOT found EQUAL -1)
  message(FATAL_ERROR "_FORTIFY_SOURCE defined again over the distribution's: ${main}")
endif()
string(REGEX MATCH "LINK_FLAGS = [^\n]*-z,lazy[^\n]*" link_line "${described}")
if(NOT link_line)
  string(REGEX MATCH "[^\n]*-z,lazy[^\n]*" link_line "${described}")
endif()
expect_before("${link_line}" "-z,now" "-z,lazy" "the distribution's LDFLAGS")

execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${QV_BINARY_DIR}" --prefix "${work}/prefix"
  RESULT_VARIABLE installed OUTPUT_VARIABLE install_output ERROR_VARIABLE install_output)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${install_output}")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES true RELATIVE "${work}/prefix" "${work}/prefix/*")
list(SORT files)
if(NOT files STREQUAL "CinzelDecorative-OFL.txt;Launcher.exe;LauncherUpdater.exe")
  message(FATAL_ERROR "the install holds \"${files}\", not exactly Launcher.exe and LauncherUpdater.exe "
                      "with the font licence CinzelDecorative-OFL.txt")
endif()
file(READ "${work}/prefix/CinzelDecorative-OFL.txt" licence)
if(NOT licence MATCHES "SIL OPEN FONT LICENSE")
  message(FATAL_ERROR "CinzelDecorative-OFL.txt is not the font's licence")
endif()
foreach(program Launcher.exe LauncherUpdater.exe)
  # find_program finds only files this user may execute.
  find_program(found_${program} NAMES ${program} PATHS "${work}/prefix" NO_DEFAULT_PATH NO_CACHE)
  if(NOT found_${program})
    message(FATAL_ERROR "${program} is installed without its execute permission")
  endif()
endforeach()

set(hardened "not hardened (QV_HARDEN=OFF)")
if(QV_HARDEN)
  find_program(readelf NAMES readelf REQUIRED)
  foreach(program Launcher.exe LauncherUpdater.exe)
    execute_process(COMMAND "${readelf}" -W --dynamic --program-headers --dyn-syms "${work}/prefix/${program}"
                    RESULT_VARIABLE read OUTPUT_VARIABLE elf ERROR_VARIABLE elf)
    if(NOT read EQUAL 0)
      message(FATAL_ERROR "readelf ${program} failed:\n${elf}")
    endif()
    set(expect "\\(BIND_NOW\\)|\\(FLAGS\\)[^\n]*NOW" "GNU_RELRO" "\\(FLAGS_1\\)[^\n]*PIE" "__stack_chk_fail")
    if(QV_FORTIFY_EXPECTED)
      list(APPEND expect "__[a-z0-9_]+_chk@")
    endif()
    foreach(pattern IN LISTS expect)
      if(NOT elf MATCHES "${pattern}")
        message(FATAL_ERROR "the installed ${program} is not hardened: nothing matches ${pattern} in\n${elf}")
      endif()
    endforeach()
  endforeach()
  set(hardened "hardened")
  if(NOT QV_FORTIFY_EXPECTED)
    set(hardened "hardened (without _FORTIFY_SOURCE in this build)")
  endif()
endif()

file(REMOVE_RECURSE "${work}")
message(STATUS "packaging: nothing of tests/ without the tests; the package build hardens and yields to a "
               "distribution's flags; the install holds ${files}, ${hardened}")
