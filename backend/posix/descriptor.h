// An open file descriptor owned by one scope.
#pragma once

#include <unistd.h>

#include <cerrno>

class Descriptor {
  public:
    // Takes fd, which may be -1 (an open that failed).
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const { return fd_; }

    // Closes it now: 0, or the errno close reported (a write error the file
    // system delayed until then).
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

  private:
    int fd_;
};
