// The moments file: each observation's points compacted (planarkit/point_plane_pairs.h's PointMoments),
// what the point back-ends pa and pa-elim solve on, beside the observation file of the same planes.
//
// One record a line, thirteen fields separated by blanks, '#' comment lines and blank lines skipped:
//   frame plane_id count weight_sum cx cy cz sxx sxy sxz syy syz szz
//  * frame, plane_id: the observation's, as in the observation file (scene_files.h): the record pairs
//    with the observation of that frame (as written) and plane;
//  * count: the points (an integer, at least 1); weight_sum: W = Σ w_i (1/m², positive), each point
//    weighted 1/σ_i², σ_i its deviation along its ray (metres);
//  * cx cy cz: the weighted centroid c̄ = Σ w_i p_i / W in the camera frame (metres);
//  * sxx … szz: the upper triangle of the centred scatter S = Σ w_i (p_i − c̄)(p_i − c̄)ᵀ (no unit:
//    weight × m²), row by row; its diagonal must not be negative.
// Numbers are written in their shortest round-trip form, so a file read back holds the moments exactly.
// The reader is bounded as the project's other readers are (record_lines.h); errors name the line.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include <Eigen/StdVector>

#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/config/input_store.h"
#include "planarkit/point_plane_pairs.h"

namespace planarkit::lab {

struct MomentsRecord {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  std::string frame;  // as written
  int plane_id = 0;
  PointMoments moments;
  int line = 0;
};

using MomentsRecordList = std::vector<MomentsRecord, Eigen::aligned_allocator<MomentsRecord>>;

void WriteMomentsRecord(std::ostream& os, const std::string& frame, int plane_id, const PointMoments& moments);
void WriteMomentsHeader(std::ostream& os);

Expected<MomentsRecordList> ReadMoments(std::istream& is, const std::string& source);
// The file's records, its bytes read once through `inputs`.
Expected<MomentsRecordList> ReadMomentsFile(const std::string& path, InputStore& inputs);

}  // namespace planarkit::lab
