// ChildEnvironment: the environment of a child process that a test starts, with the virtual USB
// bus settings ("UMOCKDEV_DIR", "LD_PRELOAD") of the test's own environment left out, and those
// given added: a bus's environment() for a child on that bus, none for a child that makes its
// own (the module simulator). Test threads only.
#pragma once

#include <string>
#include <vector>

extern char** environ;

class ChildEnvironment {
  public:
    explicit ChildEnvironment(const std::vector<std::string>& add = {}) {
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("UMOCKDEV_DIR=", 0) != 0 && v.rfind("LD_PRELOAD=", 0) != 0)
                entries_.push_back(v);
        }
        entries_.insert(entries_.end(), add.begin(), add.end());
        for (std::string& v : entries_) pointers_.push_back(v.data());
        pointers_.push_back(nullptr);
    }
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;

    // The null-terminated array posix_spawn and execve take; valid while this object lives.
    char** envp() { return pointers_.data(); }

  private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};
