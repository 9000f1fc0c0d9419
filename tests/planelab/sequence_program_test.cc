// planelab render and extract run as processes.
#include <gtest/gtest.h>

#include "lab_test_support.h"

namespace planarkit::lab {
namespace {

}  // namespace
}  // namespace planarkit::lab
