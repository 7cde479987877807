// HID_SDPLoader: the i.MX RT ROM boot loader reached as a USB HID device through hidapi (hidraw).
//
// One write is one output report (the packet's first byte is its report id); one read returns one
// input report: report 3 carries the 4-byte security-mode word, report 4 the answer in 64 bytes.
// readData keeps report 3 as its id and 4 bytes and report 4 whole, so a complete answer is 70
// bytes with the answer word at bytes 6-9.
//
// init opens the first device with the vendor and product id given and takes an advisory lock
// on its node, so that a second program (or a second Updater) cannot talk to the same ROM at the
// same time; a device that is locked or not accessible is told apart in problem(). The object
// owns the hidapi handle and the lock; destruction closes both and calls hid_exit. One thread.
// Threads: owner thread only (docs/architecture.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recovery/SDPLoader.h"

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
  public:
    static constexpr size_t REPORT_BUFFER = 65;  // report id and 64 bytes
    static constexpr size_t ANSWER_SIZE = 70;    // report 3 cut to 5 bytes, report 4 whole
    // readData gives up after this many reports in one call: a device that keeps sending is
    // not answering anything the tool asked.
    static constexpr int MAX_REPORTS_PER_READ = 32;

    HID_SDPLoader(uint16_t vendorId, uint16_t productId)
        : vendorId(vendorId), productId(productId) {}
    ~HID_SDPLoader() override;

    bool init() override;
    ssize_t writeData(const uint8_t* bytes, size_t length) override;
    ssize_t readData(std::vector<uint8_t>& out, int timeoutMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                           uint32_t& value) override;

  private:
    hid_device_* device = nullptr;
    uint16_t vendorId;
    uint16_t productId;
    int lockFd = -1;  // the device node, held open for its advisory lock
    bool started = false;
};
