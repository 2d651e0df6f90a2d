/*
 * Offers standard error and standard output as unbuffered writers, each created on first use and
 * then shared, so that callers can recognize them by comparing pointers.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gear/logger/logger.h"

namespace gear::logger {
namespace {

// One write(2) per record, continued when the kernel takes fewer bytes (pipes, signals).
class fdWriter final : public Writer {
 public:
  fdWriter(int fd, const char* name) : fd_(fd), name_(name) {}
  errors::Result<std::size_t> Write(std::string_view p) override {
    std::size_t done = 0;
    while (done < p.size()) {
      const ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
      if (n < 0) {
        // Interrupted before any byte was taken, so the same range is tried again.
        if (errno == EINTR) continue;
        return errors::Errorf("write {}: {}", name_, std::strerror(errno));
      }
      // A partial write moves the start: 100 bytes with 60 taken leaves 40 for the next round.
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  const int fd_;
  const char* const name_;
};

}  // namespace

WriterPtr Stderr() {
  static const WriterPtr w = std::make_shared<fdWriter>(STDERR_FILENO, "/dev/stderr");
  return w;
}

WriterPtr Stdout() {
  static const WriterPtr w = std::make_shared<fdWriter>(STDOUT_FILENO, "/dev/stdout");
  return w;
}

}  // namespace gear::logger
