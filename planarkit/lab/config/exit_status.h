// planelab's exit statuses, for the study, planelab merge and the outputs they write.
#pragma once

namespace planarkit::lab {

constexpr int kExitSuccess = 0;
constexpr int kExitInputError = 1;  // a missing or malformed input file, an unusable scene, an output failure
constexpr int kExitUsageError = 2;  // an unknown option, a malformed or out-of-range value

}  // namespace planarkit::lab
