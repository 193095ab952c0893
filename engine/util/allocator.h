#pragma once
// Allocator settings for programs that move large files.
//
// Every transfer step allocates buffers of megabytes (frame bodies, the JSON
// of a piece, decoded pieces, stream buffers). With glibc's defaults such
// buffers are mapped and unmapped again and again, and touching fresh pages
// costs more than the transfer itself (measured on loopback: 60 MB/s with
// one runtime thread, 300 MB/s with these settings). A program calls this
// once at start; a library never does, since the allocator belongs to its
// host.

namespace kavri {

// Keeps buffers below 64 MiB on the heap and in the process (no trimming
// below 128 MiB free). Up to eight arenas: enough for the runtime's threads
// and the blocking pool to have one each, while still bounding how much
// freed memory they hold. (With two, measured, a quarter of the runtime
// thread's sleeps in a small-file join were waits for an arena's lock.)
void tune_allocator_for_transfers() noexcept;

}  // namespace kavri
