/*
 * Keeps one waiting image and at most one pool job: Submit fills the slot and enqueues a job only
 * when none runs, and Job empties the slot until it finds nothing. Converting and placing happen
 * outside mutex_, so Submit never waits for them.
 */
#include "clipboard/image_write_queue.h"

#include <exception>
#include <utility>

namespace zelko {

ImageWriteQueue::ImageWriteQueue(ThreadPool& pool, const std::atomic<std::uint64_t>& newest_ticket,
                                 Place place)
    : pool_(pool), newest_ticket_(newest_ticket), place_(std::move(place)) {}

bool ImageWriteQueue::Submit(std::uint64_t ticket, SharedBytes png) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    pending_ = Pending{ticket, std::move(png)};
    if (running_) return true;  // the running job takes it next
    running_ = true;
  }
  try {
    pool_.enqueue([this] { Job(); });
  } catch (const std::exception&) {  // the pool is shutting down
    std::lock_guard lock(mutex_);
    running_ = false;
    pending_.reset();
    return false;
  }
  return true;
}

// Returns without waiting for a running job, which uses `this` until it ends.
void ImageWriteQueue::Stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  pending_.reset();
}

bool ImageWriteQueue::busy() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void ImageWriteQueue::Job() {
  while (true) {
    Pending image;
    {
      std::lock_guard lock(mutex_);
      if (!pending_ || stopping_) {
        pending_.reset();
        // Cleared under the lock that found the slot empty: a concurrent Submit is either seen
        // here or starts a new job.
        running_ = false;
        return;
      }
      image = std::move(*pending_);
      pending_.reset();
    }
    if (image.ticket != newest_ticket_.load()) continue;  // overtaken: not worth converting
    place_(image.ticket, ImageForClipboard(std::move(image.png)));
  }
}

}  // namespace zelko
