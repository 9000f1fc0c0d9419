#include "geometry/plane_representations.h"

namespace geometry {

namespace {
// Added to the norm in HesseToQuat so that the zero 4-vector maps to the zero quaternion. A fixed part
// of that conversion's result, not a near-zero threshold: it stays 1e-5 whatever SMALL_EPS becomes.
constexpr double kHesseQuatNormPad = 1e-5;
}  // namespace

Eigen::Vector4d CreatePlanebyPoints(Eigen::Vector4d pt1_, Eigen::Vector4d pt2_, Eigen::Vector4d pt3_,
                                    Eigen::Vector4d /*pt4_*/) {
  const Eigen::Vector3d p1 = pt1_.head<3>();
  const Eigen::Vector3d p2 = pt2_.head<3>();
  const Eigen::Vector3d p3 = pt3_.head<3>();

  const Eigen::Vector3d N = (p1 - p3).cross(p2 - p3);
  // The fourth coefficient of the unnormalised π is −p3·(p1 × p2), the negated scalar triple product.
  const double homo_3 = -p3.dot(p1.cross(p2));
  const double norm_N = N.norm();

  Eigen::Vector4d HessePlane;
  HessePlane.head<3>() = N / norm_N;
  HessePlane[3] = -homo_3 / norm_N;
  return HessePlane;
}

void HesseToHomogenous(const Eigen::Vector3d& norm, const double& dis, Eigen::Vector4d& homo_para) {
  homo_para << norm, -dis;
}

void HomogeneousToHesse(const Eigen::Vector4d& homo_para, Eigen::Vector3d& norm, double& dis) {
  const double s = homo_para.head<3>().norm();
  norm = homo_para.head<3>() / s;
  dis = -homo_para[3] / s;
}

void HomogeneousToQuat(const Eigen::Vector4d& homo_para, Eigen::Quaterniond& res) {
  const Eigen::Vector4d u = homo_para / homo_para.norm();
  res.coeffs() = u;  // coeffs() is stored x, y, z, w: components 0..2 the vector part, 3 the scalar
  if (res.squaredNorm() > 0.0) {
    res.coeffs() /= res.norm();
  }
}

void HesseToQuat(const Eigen::Vector3d& normal, double dis, Eigen::Quaterniond& q) {
  const Eigen::Vector4d v(normal[0], normal[1], normal[2], dis);
  const double s = v.norm() + kHesseQuatNormPad;
  q.coeffs() = v / s;
}

Eigen::Vector4d PlaneCameraFromWorld(const Eigen::Matrix4d& Tcw, const Eigen::Vector4d& homo_para_w) {
  const Eigen::Matrix4d transM = Tcw.transpose().inverse();
  return transM * homo_para_w;
}

Eigen::Matrix3d ClosestPointCovarianceFromHesse(const Eigen::Vector3d& n, double d,
                                                const Eigen::Matrix4d& hesse_covariance) {
  Eigen::Matrix<double, 3, 4> v_H_hesse;
  v_H_hesse.leftCols<3>() = d * Eigen::Matrix3d::Identity();
  v_H_hesse.col(3) = n;
  return v_H_hesse * hesse_covariance * v_H_hesse.transpose();
}

}  // namespace geometry
