// RunConcurrently: runs one job per index on a few worker threads and returns when every job has
// ended. The caller's thread is one of the workers. Jobs may run at the same time, so each job
// touches only what belongs to its own index; the caller sees all their results after the return.
// Any thread may call it; the jobs must not throw.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

// Runs job(i) for every i below `count`, at most `workers` at a time, each index exactly once.
// Should no further thread be had, the workers already running do the rest.
template <typename Job>
void RunConcurrently(size_t count, size_t workers, const Job& job) {
    std::atomic<size_t> next{0};
    auto work = [&next, count, &job] {
        for (size_t i = next++; i < count; i = next++) job(i);
    };
    std::vector<std::thread> threads;
    const size_t extra = std::min(count, workers) > 1 ? std::min(count, workers) - 1 : 0;
    threads.reserve(extra);
    for (size_t w = 0; w < extra; ++w) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& t : threads) t.join();
}
