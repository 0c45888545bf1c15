#pragma once

// Images received from peers wait here for their clipboard forms (decoding a PNG and making a
// bitmap take time and memory), made on the pool one at a time: never on the UI thread nor on
// the thread that received them. Only the newest write counts: an image overtaken by any newer
// write (a text included) before its turn is dropped unconverted.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "clipboard/clipboard_content.h"
#include "clipboard/clipboard_model.h"
#include "common/thread_pool.h"

namespace zelko {

class ImageWriteQueue {
 public:
  // Places a converted image on a pool thread; the backend checks again that `ticket` is still
  // the newest write when it places it.
  using Place = std::function<void(std::uint64_t ticket, const ImageToPlace& image)>;

  // `newest_ticket` is the backend's count of peer writes.
  ImageWriteQueue(ThreadPool& pool, const std::atomic<std::uint64_t>& newest_ticket, Place place);

  // Takes the image of write `ticket` in place of any still waiting. False when the pool no
  // longer takes work.
  bool Submit(std::uint64_t ticket, SharedBytes png);
  // Drops what waits and starts nothing more; a conversion under way ends after its image.
  void Stop();
  // True while a job converts or places an image.
  bool busy() const;

 private:
  struct Pending {
    std::uint64_t ticket = 0;
    SharedBytes png;
  };
  void Job();  // pool thread

  ThreadPool& pool_;
  const std::atomic<std::uint64_t>& newest_ticket_;
  const Place place_;
  mutable std::mutex mutex_;
  std::optional<Pending> pending_;  // guarded by mutex_
  bool running_ = false;            // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
};

}  // namespace zelko
