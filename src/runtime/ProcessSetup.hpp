#pragma once

namespace kalvora::runtime {

// Process-wide settings every program entry makes first: media buffers of a few hundred KiB are
// allocated and freed per frame, and glibc's defaults return them to the kernel each time (a
// page fault per KiB on the next frame). Keeping them in the heap makes frame handling several
// times cheaper.
void tuneAllocatorForMedia();

}  // namespace kalvora::runtime
