#pragma once

// How the server takes its memory, in one place. Three mechanisms, and the
// sizes that tie them:
//
// - glibc's malloc, set once at start (setAllocationPolicy): a picture takes
//   and gives back some 100 kB of bitmaps and buffers, a form's values up to
//   megabytes. By default the allocator gives memory back to the system as
//   soon as the heap's free top passes 128 kB, and faults it in again on the
//   next request; and its mmap threshold moves up with each mapped block
//   freed. Fixed at kMallocMmapThreshold and kMallocTrimThreshold instead, a
//   free top of up to 1 MiB is kept, and blocks of 1 MiB and more come from
//   the system and go back to it at once. Its arenas are bounded
//   (boundMallocArenas). What this saves is the kernel's, and it shows with
//   bodies: posting 256 KiB forms to /natale, 15.4k and 18.5k req/s (medians
//   of two runs) against 11.4k with glibc's defaults, 18 to 33 page faults per
//   answer against 54 (the trim threshold alone does as well, the mmap
//   threshold alone no better than none); posting 2 MiB forms, 0.96k req/s
//   rather than 1.6k (0.66k with the trim threshold alone), the price of each
//   value's block going back at once: 9 MB resident after the run rather than
//   24 (bench/load/ab.py --post-bytes, four rounds each). Pages and pictures
//   take the same req/s, system calls and instructions either way (/pippo
//   6,450 and 6,476 per answer, answer_instructions.py).
// - A request's input buffer (InputBuffer) grows by doubling from
//   kInputFirstStep. Steps of kInputPagesFrom and more are mapped by the
//   buffer itself and unmapped when freed: below the malloc threshold they
//   would come from the heap, and a buffer that grew through it would leave
//   its largest steps behind there.
// - The first steps a network thread's connections give back are kept for
//   its next requests (freed first-step blocks), its share of
//   kSpareFirstSteps: the buffer a request's first bytes are read into
//   (kIdleBufferMax) is one first step, so a keep-alive request takes no
//   trip through the heap: without them /pippo took 6,349 instructions per
//   answer rather than 6,059 and /natale 7,776 rather than 7,502
//   (bench/load/answer_instructions.py).

#include <cstddef>

#include "web/limits.hpp"

namespace web {

inline constexpr std::size_t kInputFirstStep = std::size_t{4} << 10;
inline constexpr std::size_t kInputPagesFrom = std::size_t{128} << 10;
// All the network threads together, 512 KiB, each its share as for the
// other things they keep between requests (kParkedRunners), at least
// kLeastCachedPerThread; any other thread that reads input keeps that least.
inline constexpr std::size_t kSpareFirstSteps = 128;
inline constexpr int kMallocMmapThreshold = 1 << 20;
inline constexpr int kMallocTrimThreshold = 1 << 20;
// malloc arenas for the whole process, rather than the allocator's default
// of up to eight per core, each reserving 64 MiB of address space. Threads
// take their small blocks from caches of their own first; a picture's
// bitmaps come from an arena, and with two, threads drawing at once waited
// for each other (the triangle's rate 25% lower on two CPUs), with four not
// measurably.
inline constexpr int kMallocArenas = 4;

// The freed first steps are taken again only if they are what a request's
// first bytes are read into.
static_assert(kIdleBufferMax == kInputFirstStep);
// The buffer maps its large steps itself because the heap would not.
static_assert(kInputFirstStep < kInputPagesFrom &&
              kInputPagesFrom <= static_cast<std::size_t>(kMallocMmapThreshold));

// The malloc thresholds; once, before anything is allocated that stays.
void setAllocationPolicy() noexcept;
// The bound on malloc's arenas; before the threads start.
void boundMallocArenas() noexcept;

// How many freed first steps the calling thread keeps, at most
// kSpareFirstSteps; those past it, kept already, go back to the heap.
void keepFreedFirstSteps(std::size_t n) noexcept;

// The input buffer's blocks, by the policy above.
char* allocateInput(std::size_t bytes);
void freeInput(char* p, std::size_t bytes) noexcept;

}  // namespace web
