# Writes the header of what a build is made from, run as a script (cmake -P) at configure time and again
# at every build, so that the commit it names is the one compiled:
#   cmake -DSOURCE_DIR=<dir> -DOUTPUT=<header> -DTEMPLATE=<header.in> -DBUILD_TYPE=<type>
#         -DCOMPILER=<id and version> -P PlanarkitBuildInfo.cmake
# The header defines PLANARKIT_GIT_DESCRIBE (`git describe --always --dirty` of SOURCE_DIR, "unknown"
# outside a git checkout or without git), PLANARKIT_BUILD_TYPE and PLANARKIT_COMPILER. It is rewritten
# only when a value changes, so that an unchanged commit recompiles nothing.
foreach(variable IN ITEMS SOURCE_DIR OUTPUT TEMPLATE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "PlanarkitBuildInfo.cmake needs -D${variable}=...")
  endif()
endforeach()

set(PLANARKIT_GIT_DESCRIBE "unknown")
find_program(planarkit_git git)
if(planarkit_git AND IS_DIRECTORY "${SOURCE_DIR}")
  # Reading the state must not take the index lock from a git command the user runs at the same time.
  set(ENV{GIT_OPTIONAL_LOCKS} 0)
  # Only a checkout whose top level is SOURCE_DIR itself counts: a source tree unpacked inside some
  # other repository is not that repository's commit.
  execute_process(COMMAND "${planarkit_git}" rev-parse --show-toplevel
                  WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE toplevel_status
                  OUTPUT_VARIABLE toplevel OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  get_filename_component(source_real "${SOURCE_DIR}" REALPATH)
  if(toplevel_status EQUAL 0)
    get_filename_component(toplevel "${toplevel}" REALPATH)
  endif()
  if(toplevel_status EQUAL 0 AND toplevel STREQUAL source_real)
    execute_process(COMMAND "${planarkit_git}" describe --always --dirty
                    WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE describe_status
                    OUTPUT_VARIABLE describe OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(describe_status EQUAL 0 AND NOT describe STREQUAL "")
      set(PLANARKIT_GIT_DESCRIBE "${describe}")
    endif()
  endif()
endif()

set(PLANARKIT_BUILD_TYPE "${BUILD_TYPE}")
if(PLANARKIT_BUILD_TYPE STREQUAL "")
  set(PLANARKIT_BUILD_TYPE "none")
endif()
set(PLANARKIT_COMPILER "${COMPILER}")
# The values go into C string literals.
foreach(variable IN ITEMS PLANARKIT_GIT_DESCRIBE PLANARKIT_BUILD_TYPE PLANARKIT_COMPILER)
  string(REPLACE "\\" "\\\\" ${variable} "${${variable}}")
  string(REPLACE "\"" "\\\"" ${variable} "${${variable}}")
endforeach()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
