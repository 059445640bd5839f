#pragma once
// Independent pieces of work spread over a few threads: a listing that reads
// a thousand folders waits on the disk and on SQLite's open of each spool,
// and those waits overlap.

#include <cstddef>
#include <functional>

namespace kiv::platform {

// Calls `work(i)` once for every i in [0, count), from up to `max_threads`
// threads (the calling one among them), and returns when every call has.
// Work goes out in order, one index at a time; a short run stays on the
// calling thread alone. `work` must be safe to call from several threads at
// once for different indexes. The first exception a call throws is thrown
// here, after the other threads have finished.
void for_each_index(std::size_t count, std::size_t max_threads, const std::function<void(std::size_t)>& work);

// The threads worth starting for `count` pieces that each cost about
// `per_piece_micros` of waiting or work: none beyond the first for a short
// run, at most the hardware's threads and `cap`.
std::size_t worth_threads(std::size_t count, std::size_t per_piece_micros, std::size_t cap);

}  // namespace kiv::platform
