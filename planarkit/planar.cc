#include "planarkit/planar.h"
