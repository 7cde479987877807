// JobQueue: a few workers started on demand that run posted jobs (see JobQueue.h).
#include "update/JobQueue.h"

#include <system_error>
#include <utility>

// Zero is raised to one, so a first post can always start a worker.
JobQueue::JobQueue(size_t maxWorkers) : maxWorkers_(maxWorkers > 0 ? maxWorkers : 1) {}

JobQueue::~JobQueue() {
    finish();
}

void JobQueue::post(std::function<void()> job) {
    bool start = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        jobs_.push_back(std::move(job));
        // A worker starts when queued jobs outnumber the waiting workers and the cap is not
        // reached; two idle workers and a third queued job start one more.
        start = jobs_.size() > idle_ && workers_.size() < maxWorkers_;
    }
    if (start) {
        try {
            workers_.emplace_back(&JobQueue::work, this);
        } catch (const std::system_error&) {
            // No thread to be had: the running workers take the job, or, without any, this thread.
            if (workers_.empty()) {
                std::function<void()> now;
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    now = std::move(jobs_.back());
                    jobs_.pop_back();
                }
                now();
            }
        }
    }
    wake_.notify_one();
}

void JobQueue::finish() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        closing_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
}

void JobQueue::work() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return !jobs_.empty() || closing_; });
        --idle_;
        // The wait also ends on closing, but a worker leaves only once the queue is empty, so
        // finish lets every queued job run.
        if (jobs_.empty()) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Unlocked while the job runs, so posting and other workers go on.
        lock.unlock();
        job();
        lock.lock();
    }
}
