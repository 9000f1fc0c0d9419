#include "planarkit/schur_plane_solver.h"
