// planedemo: walks once through the plane representations and the rotation maps on a fixed square of
// points and a fixed camera pose, printing every intermediate result. Results come in pairs that must
// agree: a plane moved into the camera by the plane rule and the plane built from the moved points; a
// known rotation and what each round trip gives back.
#include "planedemo.h"

#include <cmath>
#include <iostream>

#include "geometry/console_text.h"
#include "geometry/plane_representations.h"
#include "geometry/rotation_maps.h"
#include "standard_descriptors.h"

namespace planedemo {

namespace {

constexpr double kPi = 3.14159265358979323846;
// The ring turns by 2π / 24 = 15° from one camera to the next.
constexpr int kRingSteps = 24;

Eigen::Isometry3d PoseFromRotationTranslation(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.linear() = R;
  pose.translation() = t;
  return pose;
}

// Right-handed rotation by theta about the world Z axis.
Eigen::Matrix3d RotationAboutZ(double theta) {
  Eigen::Matrix3d R;
  R << std::cos(theta), -std::sin(theta), 0.0,
       std::sin(theta), std::cos(theta), 0.0,
       0.0, 0.0, 1.0;
  return R;
}

}  // namespace

void CreateCameras(FrameList& vFrames, PoseList& gtpose, int nCams) {
  // One working pose for the whole ring: each camera after the first overwrites its rotation block and
  // translation column, and the bottom row stays (0, 0, 0, 1).
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topRightCorner<3, 1>() = Eigen::Vector3d(-5.0, -5.0, -5.0);

  for (int i = 0; i < nCams; ++i) {
    if (i == 0) {
      vFrames.emplace_back(T);
      const Eigen::Matrix3d R = T.topLeftCorner<3, 3>();
      const Eigen::Vector3d t = T.topRightCorner<3, 1>();
      const Eigen::Isometry3d pose = PoseFromRotationTranslation(R, t);
      std::cout << "our first camera pose is :" << std::endl;
      std::cout << T << std::endl;
      gtpose.push_back(pose);
    } else {
      const int two_i = 2 * i;
      const double theta = two_i * kPi / kRingSteps;
      const Eigen::Matrix3d R = RotationAboutZ(theta);
      const Eigen::Vector3d t(-5.0, -4.0, -3.0);
      T.topLeftCorner<3, 3>() = R;
      T.topRightCorner<3, 1>() = t;
      std::cout << "our second camera pose is :" << std::endl;
      std::cout << T << std::endl;
      vFrames.emplace_back(T);
      gtpose.push_back(PoseFromRotationTranslation(R, t));
    }
  }
}

}  // namespace planedemo

#ifndef PLANARKIT_PROGRAM_NO_MAIN

namespace {

using geometry::WriteQuaternion;

// Camera 1 of the ring, with cos 15° and sin 15° written to six decimals: the rotation block is only
// nearly orthonormal, which the general inverse of the plane rule does not mind.
Eigen::Matrix4d DemoCameraPose() {
  Eigen::Matrix4d Tcw_2;
  Tcw_2 << 0.965926, -0.258819, 0.0, -5.0,
           0.258819, 0.965926, 0.0, -4.0,
           0.0, 0.0, 1.0, -3.0,
           0.0, 0.0, 0.0, 1.0;
  return Tcw_2;
}

// The corners of a square of side 4 in the world plane x = −1, homogeneous.
struct Square {
  Eigen::Vector4d pt1{-1.0, 6.0, 2.0, 1.0};
  Eigen::Vector4d pt2{-1.0, 2.0, 2.0, 1.0};
  Eigen::Vector4d pt3{-1.0, 2.0, 6.0, 1.0};
  Eigen::Vector4d pt4{-1.0, 6.0, 6.0, 1.0};
};

// The world plane, moved into the camera by the plane rule: its homogeneous vector and its Hesse form.
struct PlaneInCamera {
  Eigen::Vector4d homo_para_c;
  planedemo::Plane plane;
};

PlaneInCamera PrintPlaneByRule(const Eigen::Matrix4d& Tcw_2, const Square& square_w) {
  const Eigen::Vector4d plane_hesse =
      geometry::CreatePlanebyPoints(square_w.pt1, square_w.pt2, square_w.pt3, square_w.pt4);
  planedemo::Plane plane2;
  plane2.normal_ = plane_hesse.head<3>();
  plane2.dis_ = plane_hesse[3];
  Eigen::Vector4d homo_para;
  geometry::HesseToHomogenous(plane2.normal_, plane2.dis_, homo_para);

  PlaneInCamera moved;
  moved.homo_para_c = geometry::PlaneCameraFromWorld(Tcw_2, homo_para);
  std::cout << moved.homo_para_c.transpose() << std::endl;
  planedemo::Plane& plane3 = moved.plane;
  geometry::HomogeneousToHesse(moved.homo_para_c, plane3.normal_, plane3.dis_);
  std::cout << "Using homo para......" << std::endl;
  std::cout << "plane normal from Tcw_  is " << plane3.normal_.transpose() << std::endl;
  std::cout << "plane distance from Tcw_ is " << plane3.dis_ << std::endl;
  return moved;
}

// The same plane, built from the moved points: it must agree with the plane moved by the rule.
void PrintPlaneFromMovedPoints(const Eigen::Matrix4d& Tcw_2, const Square& square_w) {
  const Eigen::Vector4d pt1_c = Tcw_2 * square_w.pt1;
  const Eigen::Vector4d pt2_c = Tcw_2 * square_w.pt2;
  const Eigen::Vector4d pt3_c = Tcw_2 * square_w.pt3;
  const Eigen::Vector4d pt4_c = Tcw_2 * square_w.pt4;
  const Eigen::Vector4d plane_hesse_c = geometry::CreatePlanebyPoints(pt1_c, pt2_c, pt3_c, pt4_c);
  planedemo::Plane plane;
  plane.normal_ = plane_hesse_c.head<3>();
  plane.dis_ = plane_hesse_c[3];
  std::cout << "plane normal is " << plane.normal_.transpose() << std::endl;
  std::cout << "plane distance is " << plane.dis_ << std::endl;
}

// The rule applied to the plane already moved (the world plane as seen from the pose Tcw_2 · Tcw_2),
// both planes as quaternions, and the rule run backwards on the first one's quaternion.
void PrintPlaneMovedTwice(const Eigen::Matrix4d& Tcw_2, const PlaneInCamera& moved) {
  const planedemo::Plane& plane3 = moved.plane;
  std::cout << "test**********" << std::endl;
  const Eigen::Vector4d homo_para_cn = geometry::PlaneCameraFromWorld(Tcw_2, moved.homo_para_c);
  std::cout << homo_para_cn.transpose() << std::endl;
  planedemo::Plane plane4;
  geometry::HomogeneousToHesse(homo_para_cn, plane4.normal_, plane4.dis_);
  std::cout << "plane normal from Tcw_  is " << plane4.normal_.transpose() << std::endl;
  std::cout << "plane distance from Tcw_ is " << plane4.dis_ << std::endl;

  Eigen::Quaterniond res;
  geometry::HesseToQuat(plane4.normal_, plane4.dis_, res);
  std::cout << "res:q is ";
  WriteQuaternion(std::cout, res) << std::endl;
  Eigen::Quaterniond org;
  geometry::HesseToQuat(plane3.normal_, plane3.dis_, org);
  std::cout << "org is ";
  WriteQuaternion(std::cout, org) << std::endl;

  // The plane rule run backwards (camera to world) on the four components of org: (x, y, z, w) ← Tcw_2ᵀ ·
  // (x, y, z, w). Not normalised.
  const Eigen::Matrix3d R = Tcw_2.topLeftCorner<3, 3>();
  const Eigen::Vector3d t = Tcw_2.topRightCorner<3, 1>();
  Eigen::Quaterniond qt;
  qt.vec() = R.transpose() * org.vec();
  qt.w() = t.dot(org.vec()) + org.w();
  std::cout << "q is ";
  WriteQuaternion(std::cout, qt) << std::endl;
}

// A known rotation, π/6 about Y, and the round trips that must give it back, starting from the
// identity quaternion `q`.
void PrintRotationRoundTrips(const Eigen::Quaterniond& q) {
  constexpr double kTestAngle = 0.5235987755982988;
  const Eigen::AngleAxisd t_V(kTestAngle, Eigen::Vector3d(0.0, 1.0, 0.0));
  const Eigen::Matrix3d R_j = t_V.toRotationMatrix();
  const Eigen::Quaterniond q2(R_j);
  std::cout << "q2 is ";
  WriteQuaternion(std::cout, q2) << std::endl;

  const double theta = std::acos((R_j.trace() - 1.0) / 2.0);
  std::cout << theta << std::endl;
  std::cout << kTestAngle << std::endl;

  const Eigen::Vector3d omg = geometry::Rotation2Vector(R_j);
  std::cout << "omg is " << omg.transpose() << std::endl;
  const Eigen::Quaterniond q3 = geometry::ExpUpDateQuat(omg, q);
  std::cout << "q3 is ";
  WriteQuaternion(std::cout, q3) << std::endl;
  const Eigen::Vector3d omg2 = geometry::demo::logQuat(q3 * q.inverse());
  std::cout << "omg2 is " << omg2.transpose() << std::endl;
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  if (!planarkit::OpenClosedStandardDescriptors()) return 1;
  std::cout << "Hello SLAM!" << std::endl;

  const Eigen::Matrix4d Tcw_2 = DemoCameraPose();
  const Square square_w;
  const PlaneInCamera moved = PrintPlaneByRule(Tcw_2, square_w);
  PrintPlaneFromMovedPoints(Tcw_2, square_w);
  PrintPlaneMovedTwice(Tcw_2, moved);

  const Eigen::Quaterniond q(1.0, 0.0, 0.0, 0.0);
  std::cout << q.coeffs().transpose() << std::endl;
  WriteQuaternion(std::cout, q) << std::endl;
  PrintRotationRoundTrips(q);

  // Standard output is the program's contract: a write that failed (a full disk) is a failure.
  if (!std::cout.flush()) {
    std::cerr << "planedemo: cannot write to standard output" << std::endl;
    return 1;
  }
  return 0;
}

#endif  // PLANARKIT_PROGRAM_NO_MAIN
