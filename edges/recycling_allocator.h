#pragma once

#include <cstddef>

namespace cv {
class MatAllocator;
}

namespace edges::detail {

// Idle buffers the recycling allocator keeps at most, in bytes: all the images of one refinement's
// gradient levels on a full-HD frame, with room to spare.
constexpr std::size_t MAX_RECYCLED_BYTES = std::size_t(96) << 20;

// An OpenCV allocator for the images of the gradient levels that keeps freed buffers for the next
// images instead of handing them back to the system. Every refinement builds its levels afresh at the
// size of its region, and the first touch of each fresh page costs a fault that, on virtual machines
// especially, outweighs the filtering itself. An image takes the smallest idle buffer that holds it,
// if that is at most twice its size; beyond MAX_RECYCLED_BYTES idle, the oldest buffers are freed.
// Thread-safe;
// lives as long as the process, so images may outlive any caller.
cv::MatAllocator* recyclingAllocator();

// Bytes held idle now, for tests.
std::size_t recycledBytes();

}  // namespace edges::detail
