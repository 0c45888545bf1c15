#include "clipboard/received_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "clipboard/file_list.h"
#include "common/logging.h"

namespace zelko {
namespace {

std::string JoinComponents(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

bool WriteAll(int fd, const Bytes& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<ReceivedItem> CheckReceivedList(const std::vector<CBRemoteFileEntry>& entries) {
  std::vector<ReceivedItem> items;
  std::set<std::string> files, folders;
  for (const auto& entry : entries) {
    auto parts = SplitReceivedName(entry.rel);
    if (!parts) {
      LOG_WARN("ClipboardInstanceQt: refused received file name \"{}\"", entry.rel);
      continue;
    }
    const std::string path = JoinComponents(*parts, parts->size());
    bool below_file = false;
    for (std::size_t n = 1; n < parts->size() && !below_file; ++n) {
      below_file = files.count(JoinComponents(*parts, n)) != 0;
    }
    if (below_file || files.count(path) || (folders.count(path) && !entry.is_directory) ||
        (entry.is_directory && folders.count(path))) {
      LOG_WARN("ClipboardInstanceQt: dropped conflicting received file name \"{}\"", entry.rel);
      continue;
    }
    for (std::size_t n = 1; n < parts->size(); ++n) folders.insert(JoinComponents(*parts, n));
    (entry.is_directory ? folders : files).insert(path);
    items.push_back(ReceivedItem{entry, std::move(*parts)});
  }
  return items;
}

std::vector<std::string> TopLevelNames(const std::vector<ReceivedItem>& items) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& item : items) {
    if (seen.insert(item.components.front()).second) names.push_back(item.components.front());
  }
  return names;
}

std::optional<Bytes> ReadRemoteRange(CBRemoteDataReader& reader, const std::string& access_key,
                                     std::int64_t offset, std::int64_t length,
                                     std::chrono::milliseconds timeout) {
  struct Pending {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    int status = 0;
    std::optional<Bytes> data;
  };
  auto pending = std::make_shared<Pending>();
  reader.AsyncReadData(access_key, offset, length,
                       [pending](int status, std::optional<Bytes> data) {
                         std::lock_guard lock(pending->mutex);
                         if (pending->done) return;
                         pending->status = status;
                         pending->data = std::move(data);
                         pending->done = true;
                         pending->done_cv.notify_all();
                       });
  std::unique_lock lock(pending->mutex);
  if (!pending->done_cv.wait_for(lock, timeout, [&] { return pending->done; })) {
    pending->done = true;  // a late answer finds the request closed
    return std::nullopt;
  }
  if (pending->status != kReadOk || !pending->data) return std::nullopt;
  if (pending->data->size() > static_cast<std::size_t>(length))
    pending->data->resize(static_cast<std::size_t>(length));
  return std::move(pending->data);
}

namespace {

bool FetchInto(const std::vector<ReceivedItem>& items, const std::filesystem::path& folder,
               std::chrono::milliseconds timeout_per_read) {
  std::error_code ec;
  for (const auto& item : items) {
    std::filesystem::path path = folder;
    for (const auto& part : item.components) path /= part;
    if (item.entry.is_directory) {
      std::filesystem::create_directories(path, ec);
      if (ec) return false;
      continue;
    }
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return false;
    // The folder is new and every component was checked; O_EXCL|O_NOFOLLOW still make sure
    // nothing already there is written through.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      LOG_ERROR("ClipboardInstanceQt: unable to create {}, error={}", path.string(), errno);
      return false;
    }
    bool ok = item.entry.reader != nullptr || item.entry.size == 0;
    const auto size = static_cast<std::int64_t>(item.entry.size);
    for (std::int64_t offset = 0; ok && offset < size;) {
      auto data = ReadRemoteRange(*item.entry.reader, item.entry.access_key, offset,
                                  std::min(kMaxRemoteReadLength, size - offset), timeout_per_read);
      ok = data && !data->empty() && WriteAll(fd, *data);
      if (ok) offset += static_cast<std::int64_t>(data->size());
    }
    ::close(fd);
    if (!ok) {
      LOG_ERROR("ClipboardInstanceQt: unable to fetch {}", item.entry.rel);
      return false;
    }
  }
  return true;
}

}  // namespace

bool FetchReceivedList(const std::vector<ReceivedItem>& items, const std::filesystem::path& folder,
                       std::chrono::milliseconds timeout_per_read) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0) {
    LOG_ERROR("ClipboardInstanceQt: unable to create {}, error={}", folder.string(), errno);
    return false;
  }
  if (FetchInto(items, folder, timeout_per_read)) return true;
  // Half-fetched bodies would look like real files to whoever opens the folder.
  std::filesystem::remove_all(folder, ec);
  return false;
}

}  // namespace zelko
