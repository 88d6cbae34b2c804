/* Compiled as plain C against the shared library: the header must stay valid C. */
#include "pontivex.h"

#include <stdio.h>

/* Each failed check returns 1, and success prints a line and returns 0, so the exit status alone
   tells the result. */
int main(void) {
    uint8_t frame[16384];
    PxDisplayInfo info = {1, 0, 0, 1920, 1080, 1920, 1080, 1920, 1080, 1000, 0, 1};
    PxTopology* topology;
    int64_t length;

    if (px_encode_event(1, 1, 0, 8, 0, 0, 0, frame, sizeof frame) != 34) return 1;
    topology = px_topology_new("C-DEVICE", 1);
    if (!topology || px_topology_add_display(topology, "D1", "Main", &info) != 1) return 1;
    length = px_topology_encode(topology, 1, 2, frame, sizeof frame);
    px_topology_free(topology);
    if (length <= 0) return 1;
    /* Decodes only the bytes the encoder reported, into a new topology, after the first was freed. */
    topology = px_topology_decode(frame, (size_t)length);
    if (!topology || px_topology_display_count(topology) != 1) return 1;
    px_topology_free(topology);
    printf("pontivex.h compiles as C\n");
    return 0;
}
