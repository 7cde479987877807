// JobQueue: jobs handed over one by one and run on a few worker threads, started as the jobs come.
//
// The thread that owns the queue posts jobs and, at the end, waits for all of them (finish, or
// the destructor); jobs may run at the same time and in any order, so each touches only what is
// its own. The workers are the queue's; they end with it.
//
// Threads: post and finish from the owner's thread only; the jobs run on the workers (on the
// owner's thread instead, should no worker thread be had) and must not throw.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class JobQueue {
  public:
    explicit JobQueue(size_t maxWorkers);
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Queues `job`; a new worker starts for it when the waiting workers are fewer than the jobs
    // waiting and fewer than the most are running.
    void post(std::function<void()> job);
    // Returns once every posted job has ended; the workers have ended too.
    void finish();

  private:
    void work();

    const size_t maxWorkers_;
    std::mutex lock_;  // guards the fields below; no other lock is taken under it
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    size_t idle_ = 0;  // workers waiting for a job
    bool closing_ = false;
    std::vector<std::thread> workers_;  // touched by the owner's thread only
};
