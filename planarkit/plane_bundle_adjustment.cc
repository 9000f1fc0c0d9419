#include "planarkit/plane_bundle_adjustment.h"
