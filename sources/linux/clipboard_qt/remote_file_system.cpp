#define FUSE_USE_VERSION 314
#include "linux/clipboard_qt/remote_file_system.h"

#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "clipboard/remote_file_reader.h"
#include "common/logging.h"
#include "common/one_shot.h"
#include "common/time_util.h"
#include "linux/os_access_linux/private_path.h"
#include "linux/os_access_linux/spawn.h"
#include "linux/os_access_linux/xdg.h"

namespace zelko {
namespace {

constexpr fuse_ino_t kRootIno = FUSE_ROOT_ID;
constexpr double kCacheSeconds = 1.0;

struct Node {
  fuse_ino_t parent = kRootIno;
  std::string name;
  bool is_directory = true;
  std::uint32_t list_id = 0;  // 0: the root
  CBRemoteFileEntry entry;    // size, times, reader, key
  std::map<std::string, fuse_ino_t> children;
};

struct ListState {
  fuse_ino_t folder = 0;
  std::vector<fuse_ino_t> nodes;
  int open_files = 0;
};

}  // namespace

// One open file: its list, which stays while the file is open, and its reads.
struct OpenFile {
  OpenFile(const Node& node, const RemoteReadOptions& options,
           std::shared_ptr<PendingRemoteChunks> pending)
      : list_id(node.list_id), reader(node.entry, options, std::move(pending)) {}

  const std::uint32_t list_id;
  RemoteFileReader reader;
};

struct RemoteFileSystem::Impl {
  explicit Impl(const Options& o)
      : read_options{o.read_timeout, o.chunk_size, o.read_ahead_chunks} {
    Node root;
    nodes[kRootIno] = root;
  }

  const RemoteReadOptions read_options;
  const std::shared_ptr<PendingRemoteChunks> pending = std::make_shared<PendingRemoteChunks>();
  std::mutex mutex;
  std::map<fuse_ino_t, Node> nodes;
  std::map<std::uint32_t, ListState> lists;
  std::uint32_t current_list = 0;
  std::uint32_t next_list = 1;
  fuse_ino_t next_ino = kRootIno + 1;
  // Every open file, owned here rather than by its handle: the kernel sends no release for
  // files still open when the session ends, and those must go with the table.
  std::map<const OpenFile*, std::unique_ptr<OpenFile>> open_files;

  // Caller holds the mutex.
  void FillAttr(fuse_ino_t ino, const Node& node, struct stat& st) const {
    std::memset(&st, 0, sizeof st);
    st.st_ino = ino;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    if (node.is_directory) {
      st.st_mode = S_IFDIR | 0555;
      st.st_nlink = 2;
    } else {
      st.st_mode = S_IFREG | 0444;
      st.st_nlink = 1;
      st.st_size = static_cast<off_t>(node.entry.size);
      st.st_blocks = static_cast<blkcnt_t>((node.entry.size + 511) / 512);
    }
    st.st_blksize = blksize_t{128} * 1024;
    st.st_mtim.tv_sec = node.entry.last_write_time;
    st.st_atim.tv_sec =
        node.entry.last_access_time ? node.entry.last_access_time : node.entry.last_write_time;
    st.st_ctim.tv_sec = node.entry.last_write_time;
  }

  // Caller holds the mutex.
  void DropListLocked(std::uint32_t id) {
    auto it = lists.find(id);
    if (it == lists.end()) return;
    for (fuse_ino_t ino : it->second.nodes) nodes.erase(ino);
    nodes[kRootIno].children.erase(std::to_string(id));
    lists.erase(it);
  }

  // Caller holds the mutex. Forgets the files the ended session never released, so that their
  // lists can go.
  void CloseAllFilesLocked() {
    for (const auto& [file, owned] : open_files) {
      if (auto it = lists.find(file->list_id); it != lists.end()) it->second.open_files--;
    }
    open_files.clear();
    DropIdleListsLocked();
  }

  // Caller holds the mutex. Lists other than the current one go once nothing of them is open.
  void DropIdleListsLocked() {
    std::vector<std::uint32_t> idle;
    for (const auto& [id, list] : lists) {
      if (id != current_list && list.open_files == 0) idle.push_back(id);
    }
    for (auto id : idle) DropListLocked(id);
  }

  static Impl* From(fuse_req_t req) { return static_cast<Impl*>(fuse_req_userdata(req)); }

  static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Impl* self = From(req);
    fuse_entry_param e{};
    {
      std::lock_guard lock(self->mutex);
      auto p = self->nodes.find(parent);
      if (p == self->nodes.end()) return void(fuse_reply_err(req, ENOENT));
      auto c = p->second.children.find(name);
      if (c == p->second.children.end()) return void(fuse_reply_err(req, ENOENT));
      e.ino = c->second;
      self->FillAttr(c->second, self->nodes.at(c->second), e.attr);
    }
    e.attr_timeout = kCacheSeconds;
    e.entry_timeout = kCacheSeconds;
    fuse_reply_entry(req, &e);
  }

  static void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Impl* self = From(req);
    struct stat st;
    {
      std::lock_guard lock(self->mutex);
      auto n = self->nodes.find(ino);
      if (n == self->nodes.end()) return void(fuse_reply_err(req, ENOENT));
      self->FillAttr(ino, n->second, st);
    }
    fuse_reply_attr(req, &st, kCacheSeconds);
  }

  static void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    Impl* self = From(req);
    std::vector<std::pair<std::string, struct stat>> entries;
    {
      std::lock_guard lock(self->mutex);
      auto n = self->nodes.find(ino);
      if (n == self->nodes.end()) return void(fuse_reply_err(req, ENOENT));
      if (!n->second.is_directory) return void(fuse_reply_err(req, ENOTDIR));
      struct stat st {};
      st.st_mode = S_IFDIR;
      st.st_ino = ino;
      entries.emplace_back(".", st);
      st.st_ino = n->second.parent;
      entries.emplace_back("..", st);
      for (const auto& [name, child] : n->second.children) {
        self->FillAttr(child, self->nodes.at(child), st);
        entries.emplace_back(name, st);
      }
    }
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (auto i = static_cast<std::size_t>(off); i < entries.size(); ++i) {
      const std::size_t need =
          fuse_add_direntry(req, buffer.data() + used, size - used, entries[i].first.c_str(),
                            &entries[i].second, static_cast<off_t>(i + 1));
      if (need > size - used) break;
      used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
  }

  static void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Impl* self = From(req);
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return void(fuse_reply_err(req, EROFS));
    OpenFile* file = nullptr;
    {
      std::lock_guard lock(self->mutex);
      auto n = self->nodes.find(ino);
      if (n == self->nodes.end()) return void(fuse_reply_err(req, ENOENT));
      if (n->second.is_directory) return void(fuse_reply_err(req, EISDIR));
      auto owned = std::make_unique<OpenFile>(n->second, self->read_options, self->pending);
      file = owned.get();
      self->open_files.emplace(file, std::move(owned));
      self->lists[n->second.list_id].open_files++;
      // Bodies never change under a name; only in-order bodies must see the program's own
      // reads, without the kernel's read-ahead.
      fi->keep_cache = 1;
      fi->direct_io = n->second.entry.random_access ? 0 : 1;
    }
    fi->fh = reinterpret_cast<std::uint64_t>(file);
    if (fuse_reply_open(req, fi) != 0) {
      std::lock_guard lock(self->mutex);
      self->lists[file->list_id].open_files--;
      self->open_files.erase(file);
    }
  }

  static void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    // The file handle carries the open file's address.
    auto* file = reinterpret_cast<OpenFile*>(fi->fh);  // NOLINT(performance-no-int-to-ptr)
    std::vector<RemoteFileReader::Segment> segments;
    if (!file->reader.Read(off, static_cast<std::int64_t>(size), segments)) {
      return void(fuse_reply_err(req, EIO));
    }
    std::vector<iovec> iov;
    iov.reserve(segments.size());
    for (const auto& segment : segments) {
      // iovec has no const form; the reply only reads the bytes.
      iov.push_back({const_cast<std::uint8_t*>(segment.data), segment.length});
    }
    fuse_reply_iov(req, iov.data(), static_cast<int>(iov.size()));
  }

  static void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    Impl* self = From(req);
    auto* file = reinterpret_cast<OpenFile*>(fi->fh);  // NOLINT(performance-no-int-to-ptr)
    std::unique_ptr<OpenFile> closed;
    {
      std::lock_guard lock(self->mutex);
      auto it = self->lists.find(file->list_id);
      if (it != self->lists.end()) it->second.open_files--;
      if (auto owned = self->open_files.find(file); owned != self->open_files.end()) {
        closed = std::move(owned->second);
        self->open_files.erase(owned);
      }
      self->DropIdleListsLocked();
    }
    fuse_reply_err(req, 0);
  }
};

namespace {

// Mount points in /proc/self/mountinfo escape blanks and backslashes as octal.
std::string UnescapeMountPath(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool IsMounted(const std::filesystem::path& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, mount_point;
    fields >> id >> parent >> dev >> root >> mount_point;
    if (UnescapeMountPath(mount_point) == path.string()) return true;
  }
  return false;
}

}  // namespace

RemoteFileSystem::RemoteFileSystem(Options options) : options_(std::move(options)) {
  if (options_.mount_point.empty()) options_.mount_point = DefaultMountPoint();
  impl_ = std::make_shared<Impl>(options_);
}

RemoteFileSystem::~RemoteFileSystem() { Stop(); }

std::filesystem::path RemoteFileSystem::DefaultMountPoint() {
  return ProgramRuntimeFolder() / "remote";
}

bool RemoteFileSystem::CleanStaleMount(const std::filesystem::path& path) {
  struct stat st {};
  const bool dead = ::stat(path.c_str(), &st) != 0 && errno == ENOTCONN;
  if (!dead && !IsMounted(path)) return true;
  LOG_WARN("RemoteFileSystem: removing a stale mount at {}", path.string());
  if (::umount2(path.c_str(), MNT_DETACH) != 0) {
    RunProgramAndWait({"fusermount3", "-u", "-z", path.string()});
  }
  return !IsMounted(path);
}

bool RemoteFileSystem::Start() {
  if (session_) return true;
  const auto& mount = options_.mount_point;
  std::error_code ec;
  // The parent is private to this user: the lists' names are nobody else's business. Under
  // /tmp another user could have made it first (or made it a link): mount only into our own.
  if (!EnsurePrivateFolder(mount.parent_path())) {
    LOG_ERROR("RemoteFileSystem: remote files not mounted");
    return false;
  }
  if (!CleanStaleMount(mount)) {
    LOG_ERROR("RemoteFileSystem: unable to remove the stale mount at {}", mount.string());
    return false;
  }
  std::filesystem::create_directories(mount, ec);

  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.lookup = &Impl::Lookup;
    o.getattr = &Impl::GetAttr;
    o.readdir = &Impl::ReadDir;
    o.open = &Impl::Open;
    o.read = &Impl::Read;
    o.release = &Impl::Release;
    return o;
  }();
  std::vector<std::string> arg_strings = {"zelko", "-o",
                                          "ro,default_permissions,fsname=zelko,subtype=zelko"};
  std::vector<char*> argv;
  argv.reserve(arg_strings.size());
  for (auto& a : arg_strings) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, impl_.get());
  fuse_opt_free_args(&args);
  if (!se) {
    LOG_ERROR("RemoteFileSystem: unable to create the remote file system");
    return false;
  }
  if (fuse_session_mount(se, mount.c_str()) != 0) {
    LOG_ERROR("RemoteFileSystem: unable to mount the remote file system at {}", mount.string());
    fuse_session_destroy(se);
    return false;
  }
  session_ = se;
  // The thread owns what it touches: if a program keeps the mount busy at stop, the thread is
  // left to finish on its own and must not reach into this object.
  loop_done_ = std::make_shared<OneShot<>>();
  loop_thread_ = std::thread([se, impl = impl_, done = loop_done_] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    fuse_session_loop_mt(se, config);
    fuse_loop_cfg_destroy(config);
    // A stop that gave up waiting has left the session to whichever of us ends last.
    if (!done->Set({})) fuse_session_destroy(se);
  });
  LOG_INFO("RemoteFileSystem: remote files are served at {}", mount.string());
  return true;
}

void RemoteFileSystem::Stop() {
  if (!session_) return;
  fuse_session_exit(session_);
  impl_->pending->FailAll();  // reads waiting for a peer end now, with EIO
  fuse_session_unmount(session_);
  // Either the loop has ended or it is abandoned, decided at once with the loop's own end, so
  // exactly one side destroys the session.
  if (loop_done_->WaitFor(std::chrono::seconds(5))) {
    loop_thread_.join();
    fuse_session_destroy(session_);
    std::lock_guard lock(impl_->mutex);
    impl_->CloseAllFilesLocked();
  } else {
    // A program still holds a file open on the detached mount; leave the loop to end with it
    // rather than hang the shutdown.
    LOG_WARN("RemoteFileSystem: remote file system still in use at stop");
    loop_thread_.detach();
  }
  session_ = nullptr;
}

std::filesystem::path RemoteFileSystem::AddList(const ReceivedList& received) {
  std::lock_guard lock(impl_->mutex);
  const std::uint32_t id = impl_->next_list++;
  ListState& list = impl_->lists[id];
  Node folder;
  folder.list_id = id;
  folder.name = std::to_string(id);
  folder.entry.last_write_time = NowUnixSeconds();
  list.folder = impl_->next_ino++;
  impl_->nodes[list.folder] = folder;
  impl_->nodes[kRootIno].children[folder.name] = list.folder;
  // The checked tree maps one to one: parents come before their children.
  std::vector<fuse_ino_t> inodes(received.nodes.size(), list.folder);
  list.nodes.reserve(received.nodes.size());
  list.nodes.push_back(list.folder);
  for (std::size_t i = 1; i < received.nodes.size(); ++i) {
    const ReceivedList::Node& from = received.nodes[i];
    Node node;
    node.parent = inodes[from.parent];
    node.name = from.name;
    node.list_id = id;
    node.is_directory = from.is_directory;
    if (from.entry >= 0) {
      node.entry = received.entries[static_cast<std::size_t>(from.entry)];
      node.entry.rel.clear();  // the tree holds the name; a copy of the path is not needed
      // Checked already; kept within 2^62 here too, since every offset is computed from it.
      node.entry.size = std::min(node.entry.size, kMaxReceivedFileSize);
    }
    const fuse_ino_t ino = impl_->next_ino++;
    inodes[i] = ino;
    impl_->nodes.at(node.parent).children[node.name] = ino;
    impl_->nodes[ino] = std::move(node);
    list.nodes.push_back(ino);
  }
  impl_->current_list = id;
  impl_->DropIdleListsLocked();
  return options_.mount_point / std::to_string(id);
}

}  // namespace zelko
