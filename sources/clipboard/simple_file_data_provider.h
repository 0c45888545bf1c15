#pragma once

#include <filesystem>

#include "clipboard/clipboard_model.h"
#include "common/thread_pool.h"

namespace zelko {

// A file on disk. Every read runs on the shared pool and opens the file anew, so a file that
// changes or disappears after the copy gives other bytes or an error, never a stale handle.
// An offset of -1 reads from the start.
class SimpleFileDataProvider : public DataProvider {
 public:
  SimpleFileDataProvider(ThreadPool& pool, std::filesystem::path path);

  void AsyncReadData(std::int64_t offset, std::int64_t length, DataReadCallback callback) override;

  const std::filesystem::path& path() const { return path_; }

  // The read itself, on the calling thread (what the pool task runs).
  static void ReadRange(const std::filesystem::path& path, std::int64_t offset, std::int64_t length,
                        const DataReadCallback& callback);

 private:
  ThreadPool& pool_;
  const std::filesystem::path path_;
};

}  // namespace zelko
