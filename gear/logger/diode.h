#pragma once

// A non-blocking ring buffer in front of a slow writer: Write copies the record into the ring
// and returns at once; a background reader hands the records to the writer behind it every poll
// interval. When the ring is full the oldest record is overwritten and counted; the reader then
// prints "logger dropped %d messages" to standard error. Close delivers what the ring holds and
// stops the reader; it never closes the writer behind. Safe for concurrent writers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "gear/logger/logger.h"
#include "gear/sync/thread.h"

namespace gear::logger {

class diodeWriter final : public Writer {
 public:
  diodeWriter(WriterPtr out, std::size_t max_size, std::chrono::milliseconds poll_interval);
  ~diodeWriter() override;

  errors::Result<std::size_t> Write(std::string_view p) override;
  // Delivers the pending records now (before a fatal exit).
  void Sync() override;
  // Stops the reader after delivering what is held. Later writes go straight to the writer.
  void Close();

 private:
  void Run();
  // Takes the pending records and the drop count, reports drops, writes the records.
  void Deliver();

  const WriterPtr out_;
  const std::size_t max_size_;
  const std::chrono::milliseconds poll_interval_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> ring_;  // guarded by mu_
  std::size_t dropped_ = 0;       // guarded by mu_
  bool closing_ = false;          // guarded by mu_
  bool closed_ = false;           // guarded by mu_

  std::mutex deliver_mu_;  // keeps deliveries in order between the reader, Sync and Close
  sync::Thread reader_;
};

}  // namespace gear::logger
