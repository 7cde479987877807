#include "Simulator.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lpcsim {

namespace {

// The loop wakes at most this often for the line's pacing; bytes reach the client at most this
// late, while their times on the line stay exact.
constexpr int64_t kWakeNs = 500000;
constexpr unsigned kFifoBytes = 16;

}  // namespace

Simulator::Simulator(const Options& options) : options_(options) {}

Simulator::~Simulator() {
    if (timer_ >= 0) ::close(timer_);
    if (events_) std::fclose(events_);
}

bool Simulator::Start(std::string& error) {
    if (::mkdir(options_.stateDir.c_str(), 0755) != 0 && errno != EEXIST) {
        error = options_.stateDir + ": " + std::strerror(errno);
        return false;
    }
    flashPath_ = options_.stateDir + "/flash.bin";
    const std::string eventsPath = options_.stateDir + "/events.log";
    events_ = std::fopen(eventsPath.c_str(), "we");
    if (!events_) {
        error = eventsPath + ": " + std::strerror(errno);
        return false;
    }
    // Flash keeps its contents: an earlier run's image unless --flash-init gives one.
    struct stat st {};
    if (!options_.flashInit.empty()) {
        if (!memory_.LoadFlash(options_.flashInit, error)) return false;
    } else if (::stat(flashPath_.c_str(), &st) == 0) {
        if (!memory_.LoadFlash(flashPath_, error)) return false;
    }
    if (!memory_.SaveFlash(flashPath_, error)) return false;
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer_ < 0) {
        error = std::string("timerfd: ") + std::strerror(errno);
        return false;
    }
    if (!OpenLine(error)) return false;
    chip_ = std::make_unique<IspChip>(
        memory_, options_.identity, options_.faults, options_.crystalCheck,
        [this](const std::string& bytes) {
            lastSendRate_ = chip_->Rate();
            line_.Send(bytes, lastSendRate_, byteTime_);
        },
        [this](const std::string& text) { Event(text); }, [this]() { SaveFlash(); });
    if (options_.flashTiming) {
        chip_->SetFlashTiming([this](int64_t ns) {
            byteTime_ += ns;
            busyUntil_ = byteTime_;
            fifo_ = 0;
        });
    }
    return true;
}

bool Simulator::OpenLine(std::string& error) {
    if (!line_.Open(error)) return false;
    if (options_.link.empty()) return true;
    // Replace the link in one step, so a client never finds it missing.
    const std::string temp = options_.link + ".new";
    ::unlink(temp.c_str());
    if (::symlink(line_.Path().c_str(), temp.c_str()) != 0 ||
        std::rename(temp.c_str(), options_.link.c_str()) != 0) {
        error = options_.link + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

void Simulator::Event(const std::string& text) {
    if (options_.eventTimes) {
        // What a received byte set off happened when that byte was through the UART.
        const int64_t t = inByte_ ? byteTime_ : NowNs();
        std::fprintf(events_, "%lld.%06lld ", (long long)(t / 1000000000),
                     (long long)(t % 1000000000 / 1000));
    }
    std::fprintf(events_, "%s\n", text.c_str());
    std::fflush(events_);
    if (options_.verbose) std::fprintf(stderr, "lpcisp_sim: %s\n", text.c_str());
}

void Simulator::SaveFlash() {
    std::string error;
    if (!memory_.SaveFlash(flashPath_, error))
        std::fprintf(stderr, "lpcisp_sim: %s\n", error.c_str());
}

void Simulator::OnByte(uint8_t byte, uint32_t rate, int64_t time) {
    ++received_;
    // While flash is busy the UART's 16-byte receive FIFO holds what arrives; more is lost.
    bool lost = false;
    if (time < busyUntil_) {
        lost = ++fifo_ > kFifoBytes;
        time = busyUntil_;
    }
    byteTime_ = time;
    // After "B" the UART switches once what it sends at the old rate has gone out; until then it
    // still receives at the old rate.
    uint32_t chipRate = chip_->Rate();
    if (lastSendRate_ != 0 && lastSendRate_ != chipRate && time <= line_.LastSendDue())
        chipRate = lastSendRate_;
    if (chipRate != 0 && rate != chipRate) {
        byte = PacedLine::Garble(byte);
        ++garbage_;
    }
    inByte_ = true;
    if (lost)
        ++overrun_;
    else
        chip_->Receive(byte, rate);
    if (options_.faults.dropAfter && received_ == options_.faults.dropAfter) {
        // The event is logged before anyone can see the line fail.
        Event("drop");
        std::string error;
        if (options_.link.empty()) {
            line_.Hangup();
        } else if (OpenLine(error)) {
            // The adapter comes back at once on a new pty behind the link; the chip is not
            // reset. The old pty fails only once the link names the new one.
            Event("line " + line_.Path());
            line_.CloseRetired();
        } else {
            std::fprintf(stderr, "lpcisp_sim: %s\n", error.c_str());
            line_.Hangup();
        }
    }
    inByte_ = false;
}

void Simulator::ArmTimer(int64_t now) {
    itimerspec deadline{};
    int64_t due = line_.NextDue();
    if (due != 0) {
        due = std::max(due, now + kWakeNs);
        deadline.it_value.tv_sec = due / 1000000000;
        deadline.it_value.tv_nsec = due % 1000000000;
    }
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &deadline, nullptr);
}

bool Simulator::Run(int signalFd, std::string& error) {
    bool running = true;
    while (running) {
        pollfd fds[3] = {{signalFd, POLLIN, 0}, {timer_, POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 2;
        if (line_.Fd() >= 0 && line_.PollEvents() != 0) {
            fds[2] = {line_.Fd(), line_.PollEvents(), 0};
            count = 3;
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        const int64_t now = NowNs();
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            while (::read(signalFd, &si, sizeof si) == ssize_t(sizeof si)) {
                if (si.ssi_signo == SIGUSR1) {
                    chip_->Reset();
                    Event("reset");
                } else {
                    running = false;
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            uint64_t expirations;
            (void)!::read(timer_, &expirations, sizeof expirations);
        }
        if (count == 3 && fds[2].revents) line_.OnReadable(now);
        line_.Process(now, [this](uint8_t b, uint32_t r, int64_t t) { OnByte(b, r, t); });
        if (overrun_) {
            Event("overrun " + std::to_string(overrun_));
            overrun_ = 0;
        }
        if (garbage_) {
            Event("garbage " + std::to_string(garbage_));
            garbage_ = 0;
        }
        if (const uint64_t n = line_.TakeGarbledOut()) Event("garbage-out " + std::to_string(n));
        ArmTimer(now);
    }
    SaveFlash();
    if (!options_.link.empty()) ::unlink(options_.link.c_str());
    return true;
}

}  // namespace lpcsim
