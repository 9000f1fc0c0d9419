# Included by the install tests run with cmake -P: checks that BUILD_DIR and WORK_DIR are set, empties
# WORK_DIR and installs the project built in BUILD_DIR into WORK_DIR/prefix, which `prefix` then names.
get_filename_component(script_name "${CMAKE_SCRIPT_MODE_FILE}" NAME)
foreach(var BUILD_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${script_name}: ${var} is not set")
  endif()
endforeach()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed (${rc}): ${err}")
endif()
