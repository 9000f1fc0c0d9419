# cmake -DBUILD_DIR=.. -DCONSUMER_SOURCE_DIR=.. -DWORK_DIR=.. -DCXX_COMPILER=.. -DGENERATOR=..
#       [-DCONSUMER_FLAGS=..] [-DEXAMPLE_PAGE=.. [-DEXAMPLE_PROGRAMS=a,b]] -P run_consumer.cmake
# Installs the project built in BUILD_DIR into WORK_DIR/prefix, checks that the installed headers stay
# clear of the private kernel, then builds and runs the consumer against that prefix. With EXAMPLE_PAGE (a
# Markdown page: doc/library.md, doc/api.md), the consumer is that page's example instead: each fenced
# block after a line "<!-- example: NAME -->" becomes the file NAME of a source directory under WORK_DIR;
# it runs plane_example, or each of EXAMPLE_PROGRAMS.
cmake_minimum_required(VERSION 3.16)

foreach(var BUILD_DIR CONSUMER_SOURCE_DIR WORK_DIR CXX_COMPILER GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_consumer.cmake: ${var} is not set")
  endif()
endforeach()

set(prefix "${WORK_DIR}/prefix")
set(consumer_build "${WORK_DIR}/consumer-build")
file(REMOVE_RECURSE "${WORK_DIR}")

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()

# Writes the example files of the Markdown page `page` into `directory`.
function(extract_page_example page directory)
  file(READ "${page}" text)
  set(marker "<!-- example: ")
  set(count 0)
  while(TRUE)
    string(FIND "${text}" "${marker}" at)
    if(at EQUAL -1)
      break()
    endif()
    string(LENGTH "${marker}" marker_length)
    math(EXPR name_begin "${at} + ${marker_length}")
    string(SUBSTRING "${text}" ${name_begin} -1 text)
    string(FIND "${text}" " -->" name_end)
    string(SUBSTRING "${text}" 0 ${name_end} name)
    # The block's text starts on the line after its opening fence and ends before the closing one.
    string(FIND "${text}" "```" fence)
    string(SUBSTRING "${text}" ${fence} -1 text)
    string(FIND "${text}" "\n" line_end)
    math(EXPR body_begin "${line_end} + 1")
    string(SUBSTRING "${text}" ${body_begin} -1 text)
    string(FIND "${text}" "```" body_end)
    string(SUBSTRING "${text}" 0 ${body_end} body)
    string(SUBSTRING "${text}" ${body_end} -1 text)
    file(WRITE "${directory}/${name}" "${body}")
    math(EXPR count "${count} + 1")
  endwhile()
  if(count EQUAL 0)
    message(FATAL_ERROR "${page} holds no example block")
  endif()
endfunction()

if(DEFINED EXAMPLE_PAGE)
  set(CONSUMER_SOURCE_DIR "${WORK_DIR}/page-example")
  extract_page_example("${EXAMPLE_PAGE}" "${CONSUMER_SOURCE_DIR}")
endif()

run_step("install" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

file(GLOB_RECURSE installed_headers "${prefix}/include/*")
if(NOT installed_headers)
  message(FATAL_ERROR "no headers installed under ${prefix}/include")
endif()
foreach(header IN LISTS installed_headers)
  file(STRINGS "${header}" kernel_includes REGEX "#[ \t]*include[ \t]*[<\"]geometry/")
  if(kernel_includes)
    message(FATAL_ERROR "installed header ${header} includes the private kernel: ${kernel_includes}")
  endif()
endforeach()

run_step("configure consumer" ${CMAKE_COMMAND} -S "${CONSUMER_SOURCE_DIR}" -B "${consumer_build}"
         -G "${GENERATOR}" -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
         "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}")
run_step("build consumer" ${CMAKE_COMMAND} --build "${consumer_build}")
if(DEFINED EXAMPLE_PROGRAMS)
  string(REPLACE "," ";" programs "${EXAMPLE_PROGRAMS}")
  foreach(program IN LISTS programs)
    run_step("run the example ${program}" "${consumer_build}/${program}")
  endforeach()
elseif(DEFINED EXAMPLE_PAGE)
  run_step("run the page's example" "${consumer_build}/plane_example")
else()
  run_step("run consumer" "${consumer_build}/planarkit_consumer")
endif()
message(STATUS "consumer built against ${prefix} and ran")
