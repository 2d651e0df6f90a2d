#include "gear/logger/diode.h"

#include <unistd.h>

#include <string>
#include <utility>

namespace gear::logger {

diodeWriter::diodeWriter(WriterPtr out, std::size_t max_size,
                         std::chrono::milliseconds poll_interval)
    : out_(std::move(out)), max_size_(max_size > 0 ? max_size : 1), poll_interval_(poll_interval) {
  reader_ = sync::Go("log-diode", [this] { Run(); });
}

diodeWriter::~diodeWriter() { Close(); }

errors::Result<std::size_t> diodeWriter::Write(std::string_view p) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      if (ring_.size() >= max_size_) {
        ring_.pop_front();
        ++dropped_;
      }
      ring_.emplace_back(p);
      return p.size();
    }
  }
  // After Close nobody reads the ring: the record goes straight through, nothing is lost.
  std::lock_guard<std::mutex> lock(deliver_mu_);
  return out_->Write(p);
}

void diodeWriter::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!closing_) {
    cv_.wait_for(lock, poll_interval_, [this] { return closing_; });
    lock.unlock();
    Deliver();
    lock.lock();
  }
}

void diodeWriter::Deliver() {
  std::lock_guard<std::mutex> deliver(deliver_mu_);
  std::deque<std::string> batch;
  std::size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    batch.swap(ring_);
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) {
    const std::string text = "logger dropped " + std::to_string(dropped) + " messages\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  }
  for (const auto& record : batch) (void)out_->Write(record);
}

void diodeWriter::Sync() {
  Deliver();
  out_->Sync();
}

void diodeWriter::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return;
    closing_ = true;
  }
  cv_.notify_all();
  reader_.Join();
  // The ring is closed under the delivery lock so that no record slips between the last
  // delivery and the switch to direct writes.
  std::lock_guard<std::mutex> deliver(deliver_mu_);
  std::deque<std::string> batch;
  std::size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    batch.swap(ring_);
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) {
    const std::string text = "logger dropped " + std::to_string(dropped) + " messages\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  }
  for (const auto& record : batch) (void)out_->Write(record);
}

}  // namespace gear::logger
