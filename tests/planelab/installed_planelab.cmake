# cmake -DBUILD_DIR=.. -DWORK_DIR=.. -P installed_planelab.cmake
# Installs the project built in BUILD_DIR into WORK_DIR/prefix and runs the installed planelab with --plot,
# with a stand-in interpreter that accepts every call: the installed planelab must name, on standard
# error, the plotting script installed beside it (not the source tree's copy), with the modules it
# imports beside it.
cmake_minimum_required(VERSION 3.16)

include("${CMAKE_CURRENT_LIST_DIR}/../install_into_work_dir.cmake")
set(script "${prefix}/share/planarkit/planelab_plot.py")
foreach(module planelab_plot_results planelab_plot_style planelab_plot_errors planelab_plot_bounds
               planelab_scene_plot)
  list(APPEND installed_files "${prefix}/share/planarkit/${module}.py")
endforeach()
foreach(installed "${script}" ${installed_files})
  if(NOT EXISTS "${installed}")
    message(FATAL_ERROR "the install holds no ${installed}")
  endif()
endforeach()

# The stand-in interpreter: succeeds at the matplotlib probe and at the script's run alike.
file(WRITE "${WORK_DIR}/fake-python" "#!/bin/sh\nexit 0\n")
file(CHMOD "${WORK_DIR}/fake-python" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "PLANELAB_PYTHON=${WORK_DIR}/fake-python"
          "${prefix}/bin/planelab" --cameras 5 --planes 3 --trials 1 --plot "${WORK_DIR}/figures"
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed planelab failed (${rc}): ${err}")
endif()
string(FIND "${err}" "planelab: drawing the figures with ${WORK_DIR}/fake-python and ${script}\n" found)
if(found EQUAL -1)
  message(FATAL_ERROR "the installed planelab did not say it runs ${script}; its standard error:\n${err}")
endif()
message(STATUS "the installed planelab runs ${script}")
