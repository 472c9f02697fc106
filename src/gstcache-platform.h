// SPDX-License-Identifier: LicenseRef-Proprietary
// What the platform must offer. Kept free of includes, so that the check
// also runs for a target whose GLib and GStreamer headers are not at hand.
#pragma once

// The allocator maps its backing file in regions of 64 slots of 64 MiB
// (4 GiB each) over a file of 8 TiB: sizes and offsets that a 32-bit size
// type wraps to 0. 32-bit targets are refused here rather than served by a
// slower path that maps block by block.
static_assert (sizeof (void *) >= 8 && sizeof (unsigned long) >= 8,
    "gstcache needs a 64-bit target: the cache memory allocator maps its "
    "backing file in 4 GiB regions, which a 32-bit address space cannot "
    "hold");
