# Finds the core module of OpenCV and provides the imported target OpenCVCore::core.
#
# A full OpenCV installation ships its own CMake config, which is used when present. Debian's
# libopencv-core-dev ships none, so otherwise the header and the library are found by path.
include(FindPackageHandleStandardArgs)

find_package(OpenCV QUIET COMPONENTS core CONFIG)
if(OpenCV_FOUND AND TARGET opencv_core)
  if(NOT TARGET OpenCVCore::core)
    add_library(OpenCVCore::core INTERFACE IMPORTED)
    set_target_properties(OpenCVCore::core PROPERTIES INTERFACE_LINK_LIBRARIES opencv_core)
  endif()
  set(OpenCVCore_INCLUDE_DIR "${OpenCV_INCLUDE_DIRS}")
  set(OpenCVCore_LIBRARY opencv_core)
else()
  find_path(OpenCVCore_INCLUDE_DIR NAMES opencv2/core.hpp PATH_SUFFIXES opencv4)
  find_library(OpenCVCore_LIBRARY NAMES opencv_core)
  if(OpenCVCore_INCLUDE_DIR AND OpenCVCore_LIBRARY AND NOT TARGET OpenCVCore::core)
    add_library(OpenCVCore::core UNKNOWN IMPORTED)
    set_target_properties(OpenCVCore::core PROPERTIES
      IMPORTED_LOCATION "${OpenCVCore_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${OpenCVCore_INCLUDE_DIR}")
  endif()
endif()

find_package_handle_standard_args(OpenCVCore REQUIRED_VARS OpenCVCore_LIBRARY OpenCVCore_INCLUDE_DIR)
mark_as_advanced(OpenCVCore_INCLUDE_DIR OpenCVCore_LIBRARY)
