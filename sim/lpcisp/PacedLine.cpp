/*
 * Runs the chip's end of a pseudo-terminal and paces both directions in time. OnReadable stamps
 * each byte the client writes with a due time, and Send stamps the chip's bytes the same way.
 * Process then releases both queues in due order, handing input to the receiver and writing output
 * to the master. A byte is due one byte time after the later of the given time and the previous
 * byte in its direction, so lastIn_ and lastOut_ carry the pacing across calls and across a
 * reopened pty. Output queued at a rate other than the client's current termios rate is garbled
 * when it is flushed.
 */
#include "PacedLine.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace lpcsim {

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 2 s and 500 ns become 2000000500.
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

// Speeds missing from the table give 0, which ClientRate reports as unknown and ByteNs turns into
// no delay.
uint32_t RateOf(speed_t speed) {
    struct Entry {
        speed_t speed;
        uint32_t rate;
    };
    static const Entry kTable[] = {
        {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
        {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
        {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
    };
    for (const Entry& e : kTable)
        if (e.speed == speed) return e.rate;
    return 0;
}

}  // namespace

PacedLine::~PacedLine() {
    Hangup();
}

bool PacedLine::Open(std::string& error) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        error = std::string("pty: ") + std::strerror(errno);
        if (master >= 0) ::close(master);
        return false;
    }
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        error = std::string(name) + ": " + std::strerror(errno);
        ::close(master);
        return false;
    }
    // Raw mode passes bytes unchanged, with no echo, line editing or CR/LF translation; 9600 is
    // the rate until the client sets its own.
    termios t{};
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        tcsetattr(slave, TCSANOW, &t);
    }
    // Non-blocking, so a read with nothing pending or a write to a full buffer returns at once
    // instead of stalling the one thread.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // Closes the pair retired by an earlier Open first, so at most one old pair stays open.
    CloseRetired();
    retiredMaster_ = master_;
    retiredSlave_ = slave_;
    in_.clear();
    out_.clear();
    master_ = master;
    slave_ = slave;
    path_ = name;
    return true;
}

void PacedLine::CloseRetired() {
    if (retiredMaster_ >= 0) ::close(retiredMaster_);
    if (retiredSlave_ >= 0) ::close(retiredSlave_);
    retiredMaster_ = retiredSlave_ = -1;
}

short PacedLine::PollEvents() const {
    // With 4096 bytes queued the master is no longer polled for input, so the client's writes back
    // up in the pty.
    return in_.size() < kInputLimit ? POLLIN : 0;
}

uint32_t PacedLine::ClientRate() const {
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return 0;
    return RateOf(cfgetospeed(&t));
}

int64_t PacedLine::ByteNs(uint32_t rate) {
    // Ten bit times per byte: at 9600 this is 10e9/9600 = 1041666 ns, and at 115200 it is 86805
    // ns.
    return rate ? int64_t(10) * 1000000000 / int64_t(rate) : 0;
}

uint8_t PacedLine::Garble(uint8_t byte) {
    // The high bit is always set, so the result is never '\r' or '\n'.
    return uint8_t(0x80 | ((byte * 0x9D + 0x5B) & 0x7F));
}

void PacedLine::OnReadable(int64_t now) {
    if (master_ < 0) return;
    uint8_t buf[1024];
    const size_t room = kInputLimit - std::min(kInputLimit, in_.size());
    if (room == 0) return;
    const ssize_t n = ::read(master_, buf, std::min(room, sizeof buf));
    if (n <= 0) return;
    // The rate is read once per batch, so every byte in the batch carries the termios rate the
    // client had when the batch was read.
    const uint32_t rate = ClientRate();
    for (ssize_t i = 0; i < n; ++i) {
        // For example, at 9600 with now = 0 and lastIn_ = 0, two bytes become due at 1041666 and
        // 2083332.
        lastIn_ = std::max(now, lastIn_) + ByteNs(rate);
        in_.push_back({buf[i], rate, lastIn_});
    }
}

void PacedLine::Send(const std::string& bytes, uint32_t rate, int64_t time) {
    if (master_ < 0) return;
    for (char c : bytes) {
        lastOut_ = std::max(time, lastOut_) + ByteNs(rate);
        out_.push_back({uint8_t(c), rate, lastOut_});
    }
}

int64_t PacedLine::NextDue() const {
    int64_t due = 0;
    if (!in_.empty()) due = in_.front().due;
    if (!out_.empty() && (due == 0 || out_.front().due < due)) due = out_.front().due;
    return due;
}

void PacedLine::Process(int64_t now, const Receiver& receiver) {
    // Interleave the two directions in time order, so that what the chip sends in answer to a
    // byte is queued behind what it sent before.
    while (master_ >= 0) {
        const bool inDue = !in_.empty() && in_.front().due <= now;
        const bool outDue = !out_.empty() && out_.front().due <= now;
        if (!inDue && !outDue) break;
        // On equal due times the input goes first.
        if (inDue && (!outDue || in_.front().due <= out_.front().due)) {
            const InByte b = in_.front();
            in_.pop_front();
            receiver(b.byte, b.rate, b.due);
        } else {
            // Writes every queued output due by this time, and then the loop looks again at both
            // fronts.
            Flush(out_.front().due);
        }
    }
}

void PacedLine::Flush(int64_t upTo) {
    const uint32_t clientRate = ClientRate();
    std::vector<uint8_t> batch;
    while (!out_.empty() && out_.front().due <= upTo) {
        const OutByte b = out_.front();
        out_.pop_front();
        // The rate is compared when the byte is written, so a client that changes rate partway
        // through a reply receives the rest of it garbled.
        if (b.rate != clientRate) {
            batch.push_back(Garble(b.byte));
            ++garbledOut_;
        } else {
            batch.push_back(b.byte);
        }
    }
    size_t done = 0;
    while (done < batch.size()) {
        // Partial writes are resumed from `done`.
        const ssize_t n = ::write(master_, batch.data() + done, batch.size() - done);
        if (n > 0) {
            done += size_t(n);
            lostReported_ = false;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // Nobody reads the line and its buffer is full: the bytes are lost, as on a wire.
            if (!lostReported_) std::fprintf(stderr, "lpcisp_sim: nobody reads the line\n");
            lostReported_ = true;
            return;
        }
    }
}

uint64_t PacedLine::TakeGarbledOut() {
    const uint64_t n = garbledOut_;
    garbledOut_ = 0;
    return n;
}

// Also closes any retired pair; afterwards Fd() is -1, and Process and Send do nothing.
void PacedLine::Hangup() {
    CloseRetired();
    in_.clear();
    out_.clear();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = slave_ = -1;
}

}  // namespace lpcsim
