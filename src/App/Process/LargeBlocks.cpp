#include "LargeBlocks.h"

#include <malloc.h>

void keepLargeBlocksApart()
{
    constexpr int largeBlock = 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, largeBlock);
    // Up to twice that stays free at the top of the heap, as the C library keeps it itself: the
    // passing buffers of a frame (an image of a window) are then not given back and asked for
    // again at every frame.
    mallopt(M_TRIM_THRESHOLD, 2 * largeBlock);
}
