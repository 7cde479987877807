// Helpers of the link sharing tests: a raw CZMQ ROUTER standing in for a server or a DEALER
// standing in for a client, and counts of the process's descriptors and threads. Test threads
// only.
#pragma once

#include <czmq.h>
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace sharingtest {

using Bytes = std::vector<uint8_t>;

inline size_t CountEntries(const char* directory) {
    size_t n = 0;
    if (DIR* d = opendir(directory)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}
inline size_t OpenDescriptors() {
    return CountEntries("/proc/self/fd") - 1;  // the listing's own
}
inline size_t Threads() {
    return CountEntries("/proc/self/task");
}

// ZeroMQ closes sockets and CZMQ's actor threads end just after the calls that release them
// return; nothing signals the moment. True once `count` is at most `wanted`, false after `ms`.
inline bool SettlesTo(const std::function<size_t()>& count, size_t wanted, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (count() > wanted) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Binds a socket to 127.0.0.1 on a port the system chooses; the port, 0 on failure.
inline uint16_t BindRouter(zsock_t* socket) {
    if (zsock_bind(socket, "tcp://127.0.0.1:0") < 0) return 0;
    char* endpoint = zsock_last_endpoint(socket);
    const std::string text = endpoint ? endpoint : "";
    zstr_free(&endpoint);
    const size_t colon = text.rfind(':');
    return colon == std::string::npos ? 0 : uint16_t(std::stoi(text.substr(colon + 1)));
}

// One message from a ROUTER: the sender's identity and its frames after it.
struct Message {
    std::string identity;
    std::vector<Bytes> frames;
};

inline bool Receive(zsock_t* socket, int ms, Message* out) {
    zsock_set_rcvtimeo(socket, ms);
    zmsg_t* msg = zmsg_recv(socket);
    if (!msg) return false;
    out->frames.clear();
    zframe_t* first = zmsg_first(msg);
    out->identity.assign(reinterpret_cast<const char*>(zframe_data(first)), zframe_size(first));
    for (zframe_t* f = zmsg_next(msg); f; f = zmsg_next(msg))
        out->frames.emplace_back(zframe_data(f), zframe_data(f) + zframe_size(f));
    zmsg_destroy(&msg);
    return true;
}

// One frame from a DEALER, waiting up to `ms`.
inline bool ReceiveFrame(zsock_t* socket, int ms, Bytes* out) {
    zsock_set_rcvtimeo(socket, ms);
    zframe_t* f = zframe_recv(socket);
    if (!f) return false;
    out->assign(zframe_data(f), zframe_data(f) + zframe_size(f));
    zframe_destroy(&f);
    return true;
}

inline void SendTo(zsock_t* router, const std::string& identity, const Bytes& frame) {
    zmsg_t* msg = zmsg_new();
    zmsg_addmem(msg, identity.data(), identity.size());
    zmsg_addmem(msg, frame.data(), frame.size());
    zmsg_send(&msg, router);
}

inline void SendFrame(zsock_t* dealer, const Bytes& frame) {
    zframe_t* f = zframe_new(frame.data(), frame.size());
    zframe_send(&f, dealer, 0);
}

}  // namespace sharingtest
