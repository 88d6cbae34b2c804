// A display topology of 16 displays (about 1.5 KB), shared by the frame benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include "topology.hpp"

// Builds a topology of sixteen 1920×1080 displays (3840×2160 native, scale 2000) placed edge to
// edge along x, with route ids 1 to 16 and only the first primary.
inline topology::TopologyUpdate sixteen_displays() {
    topology::TopologyUpdate t;
    t.device_id = std::string(64, 'C');
    t.generation = 7;
    for (std::uint32_t i = 0; i < 16; ++i) {
        topology::DisplayDescriptor d;
        // The suffix runs from 10 to 25, so every id has the same length; for example, i=5 ends in
        // "B215".
        d.id = "37D8832A-2D66-02CA-B9F7-8F30A301B2" + std::to_string(10 + i);
        d.name = "Display " + std::to_string(i);
        d.route_id = i + 1;
        // Display 15 starts at 28800, so the row spans 30720 pixels with no overlap.
        d.x = static_cast<std::int32_t>(i * 1920);
        d.width = d.logical_width = 1920;
        d.height = d.logical_height = 1080;
        d.native_width = 3840;
        d.native_height = 2160;
        d.scale_milli = 2000;
        d.primary = i == 0;
        t.displays.push_back(d);
    }
    return t;
}
