// aTimedLock: a lock whose waiter can give up after a time (the TimedLockable requirements, so
// std::unique_lock works with it), built on a mutex and a condition variable.
//
// std::timed_mutex would do, but this toolchain's ThreadSanitizer does not see its timed lock
// (pthread_mutex_clocklock), so every access it guards would be reported as a race; the sanitizer
// run checks the threads that share a link's reading side through this lock.
//
// Threads: any; the thread that locked it unlocks it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class aTimedLock {
  public:
    void lock() {
        std::unique_lock<std::mutex> hold(m_guard);
        m_free.wait(hold, [this] { return !m_held; });
        m_held = true;
    }
    bool try_lock() {
        std::lock_guard<std::mutex> hold(m_guard);
        if (m_held) return false;
        m_held = true;
        return true;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& time) {
        std::unique_lock<std::mutex> hold(m_guard);
        if (!m_free.wait_for(hold, time, [this] { return !m_held; })) return false;
        m_held = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> hold(m_guard);
            m_held = false;
        }
        // All: a thread waiting only for the lock to be free (awaitFree) must not take the one
        // notification a thread waiting to lock it needs.
        m_free.notify_all();
    }
    // Waits until the lock is free, without taking it.
    void awaitFree() {
        std::unique_lock<std::mutex> hold(m_guard);
        m_free.wait(hold, [this] { return !m_held; });
    }

  private:
    std::mutex m_guard;
    std::condition_variable m_free;
    bool m_held = false;
};
