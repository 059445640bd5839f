#include "platform/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kiv::platform {
namespace {

// A thread costs about this much to start and join; fewer micros of work
// than a few of these per thread are better done on one.
constexpr std::size_t THREAD_COST_MICROS = 50;
constexpr std::size_t MIN_MICROS_PER_THREAD = 4 * THREAD_COST_MICROS;

}  // namespace

std::size_t worth_threads(std::size_t count, std::size_t per_piece_micros, std::size_t cap) {
  const std::size_t hardware = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t by_work = count * per_piece_micros / MIN_MICROS_PER_THREAD;
  return std::clamp<std::size_t>(by_work, 1, std::min(hardware, std::max<std::size_t>(cap, 1)));
}

void for_each_index(std::size_t count, std::size_t max_threads, const std::function<void(std::size_t)>& work) {
  const std::size_t threads = std::min(std::max<std::size_t>(max_threads, 1), count);
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  const auto drain = [&] {
    try {
      for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
      // The others stop taking work too.
      next.store(count);
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running finish the work
    }
  }
  drain();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kiv::platform
