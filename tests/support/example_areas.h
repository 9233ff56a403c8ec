#pragma once

#include <vector>

#include "core/project.h"

namespace casemire::test {

// The two areas of interest of the example case that screenshots, harnesses and benchmarks draw
// (a doorway on the left, a footpath on the right), in normalised picture coordinates.
inline std::vector<Polygon> example_areas()
{
    Polygon door;
    door.name = "Doorway";
    door.points = {{0.08, 0.15}, {0.30, 0.12}, {0.33, 0.62}, {0.06, 0.66}};
    Polygon path;
    path.name = "Footpath";
    path.points = {{0.45, 0.55}, {0.95, 0.50}, {0.98, 0.95}, {0.40, 0.97}};
    return {door, path};
}

} // namespace casemire::test
