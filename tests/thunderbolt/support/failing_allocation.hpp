#pragma once

namespace plio::testing {

// Makes the next `count` allocations of aligned arrays fail (the form DMA buffers take). The
// program that links this replaces the aligned array forms of operator new and delete.
void fail_aligned_array_allocations(int count);

}  // namespace plio::testing
