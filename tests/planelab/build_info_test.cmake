# PlanarkitBuildInfo.cmake on a source tree that is no git checkout (a copy of the sources in a fresh
# directory under the system's temporary directory, outside every repository) must record "unknown", and
# the values given, quoted for C.
#   cmake -DBUILD_INFO_SCRIPT=<script> -DTEMPLATE=<header.in> -DSCRATCH=<dir> -P build_info_test.cmake
string(RANDOM LENGTH 12 suffix)
set(sources "/tmp/planarkit_build_info_${suffix}")
file(MAKE_DIRECTORY "${sources}")
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
set(header "${SCRATCH}/planarkit_build_info.h")
execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${sources} -DOUTPUT=${header} -DTEMPLATE=${TEMPLATE}
                        -DBUILD_TYPE=Debug "-DCOMPILER=GNU 1.2 \"quoted\""
                        -P "${BUILD_INFO_SCRIPT}"
                RESULT_VARIABLE status)
file(REMOVE_RECURSE "${sources}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the build-info script failed: ${status}")
endif()
file(READ "${header}" text)
foreach(expected IN ITEMS
    "#define PLANARKIT_GIT_DESCRIBE \"unknown\""
    "#define PLANARKIT_BUILD_TYPE \"Debug\""
    "#define PLANARKIT_COMPILER \"GNU 1.2 \\\"quoted\\\"\"")
  string(FIND "${text}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the header lacks '${expected}':\n${text}")
  endif()
endforeach()
