// A structure-exploiting pose–plane solver.
#pragma once
