# cmake -DBUILD_DIR=.. -DWORK_DIR=.. -P run_paths_test.cmake
# The run paths (DT_RUNPATH and DT_RPATH, as readelf -d shows them) of every executable and shared object
# the build made, and of every one installed from it into WORK_DIR/prefix: no entry may be empty or
# relative, other than one starting with $ORIGIN, since the loader resolves those against the working
# directory, where anyone may have planted a library.
cmake_minimum_required(VERSION 3.16)

include("${CMAKE_CURRENT_LIST_DIR}/install_into_work_dir.cmake")

# Executables and shared objects, CMake's own probes (under CMakeFiles) aside; the ELF ones among them.
execute_process(
  COMMAND find "${BUILD_DIR}" "${prefix}" -type f ( -perm -u+x -o -name "*.so" -o -name "*.so.*" )
          -not -path "*/CMakeFiles/*"
  OUTPUT_VARIABLE candidates RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "find failed (${rc})")
endif()
string(REPLACE "\n" ";" candidates "${candidates}")

set(checked 0)
set(failures "")
foreach(file IN LISTS candidates)
  if(file STREQUAL "" OR NOT EXISTS "${file}")  # another test's scratch file, gone since
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  execute_process(COMMAND readelf -d "${file}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    continue()  # no dynamic section: a static executable has no run path
  endif()
  string(REGEX MATCHALL "Library (runpath|rpath): \\[[^]\n]*\\]" paths "${dynamic}")
  foreach(path IN LISTS paths)
    string(REGEX REPLACE "^Library (runpath|rpath): \\[(.*)\\]$" "\\2" value "${path}")
    # Each entry, the empty ones too: ":a" "a:" "a::b" hold one.
    string(REPLACE ":" ";" entries "x${value}x")
    foreach(entry IN LISTS entries)
      string(REGEX REPLACE "^x|x$" "" entry "${entry}")
      if(entry STREQUAL "" OR NOT (entry MATCHES "^/" OR entry MATCHES "^\\$ORIGIN(/|$)"))
        string(APPEND failures "  ${file}: ${path}\n")
        break()
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no executable or shared object found under ${BUILD_DIR} and ${prefix}")
endif()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "run paths with an empty or relative entry:\n${failures}")
endif()
message(STATUS "${checked} executables and shared objects, no empty or relative run path entry")
