#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/received_files.h"
#include "common/one_shot.h"

struct fuse_session;

namespace zelko {

// The Linux form of a lazily fetched file list: a read-only FUSE file system in which every
// list received from a peer is one numbered folder. A program that reads a file there makes
// range reads to the peer; nothing is fetched before it is read. A list stays readable while
// any of its files is open, so a paste can finish after the clipboard has changed; older lists
// go once their last file is closed.
class RemoteFileSystem {
 public:
  struct Options {
    std::filesystem::path mount_point;
    // How long one range may take before the read fails with EIO.
    std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
    // Bytes per remote read (below the 4 MiB reply limit) and how many to fetch ahead.
    std::int64_t chunk_size = std::int64_t{2} * 1024 * 1024;
    int read_ahead_chunks = 1;
  };

  explicit RemoteFileSystem(Options options);
  ~RemoteFileSystem();
  RemoteFileSystem(const RemoteFileSystem&) = delete;
  RemoteFileSystem& operator=(const RemoteFileSystem&) = delete;

  // Removes a mount left by a crashed run, mounts and starts serving. False when FUSE is not
  // usable here (logged).
  bool Start();
  // Unmounts and stops serving; reads in progress fail.
  void Stop();
  bool mounted() const { return session_ != nullptr; }
  const std::filesystem::path& mount_point() const { return options_.mount_point; }

  // Publishes a checked list as a new folder and returns that folder's path; older lists
  // without open files are dropped.
  std::filesystem::path AddList(const ReceivedList& list);

  // The default mount point: $XDG_RUNTIME_DIR/zelko/remote, else /tmp/zelko-<uid>/remote.
  static std::filesystem::path DefaultMountPoint();
  // Detaches whatever is mounted at `path` when it is a dead FUSE mount or still in the mount
  // table (our own mount from an earlier run). True when nothing is mounted there afterwards.
  static bool CleanStaleMount(const std::filesystem::path& path);

  struct Impl;  // the FUSE operations reach the table through this

 private:
  Options options_;
  std::shared_ptr<Impl> impl_;
  fuse_session* session_ = nullptr;
  std::thread loop_thread_;
  // Set when the loop ends; abandoned by a stop that stopped waiting, and the loop then destroys
  // the session.
  std::shared_ptr<OneShot<>> loop_done_;
};

}  // namespace zelko
