#pragma once

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <fstream>
#include <mutex>

#include "clipboard/clipboard_model.h"
#include "config/config_manager.h"
#include "config/memory_settings.h"
#include "linux/clipboard_qt/child_process.h"
#include "linux/clipboard_qt/clipboard_instance_qt.h"
#include "linux/clipboard_qt/x_session.h"
#include "temp_dir.h"

namespace zelko::testing {

// Every test program that uses the fixture runs against its own X server.
inline auto* const kXSession = ::testing::AddGlobalTestEnvironment(new XSession);

// One clipboard instance on the test's own X server, its snapshots collected, and xclip to
// set and read the clipboard from outside.
class ClipboardQtFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.SetLink(0xFFFF);
    options_.remote_mount_point = dir_.path() / "mnt";
    options_.remote_read_timeout = std::chrono::milliseconds(1500);
    Create();
  }

  void TearDown() override {
    owners_.clear();
    clipboard_.reset();
  }

  void Create() {
    clipboard_ = std::make_unique<ClipboardInstanceQt>(*pool_, config_, options_);
    ASSERT_TRUE(clipboard_->Initialize());
    clipboard_->AddObserver([this](const CBSnapshotData& snapshot) {
      std::lock_guard lock(mutex_);
      snapshots_.push_back(snapshot);
    });
  }

  std::string WriteTemp(const std::string& name, const std::string& bytes) {
    const auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  // Starts xclip serving `bytes` as `type` and waits until it owns the clipboard.
  void XclipSet(const std::string& type, const std::string& bytes) {
    const int before = clipboard_->GetSequenceNumber();
    const std::string file = WriteTemp("xclip-in-" + std::to_string(++files_), bytes);
    owners_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        "xclip", "-selection", "clipboard", "-quiet", "-t", type, "-i", file}));
    ASSERT_TRUE(PumpUntil([&] { return clipboard_->GetSequenceNumber() != before; }))
        << "xclip did not take the clipboard";
  }

  // Starts a client owning the clipboard with several formats at once.
  // With `next`, the same client replaces the content `next_after` later.
  void OwnerSet(const std::vector<std::pair<std::string, std::string>>& formats,
                const std::vector<std::pair<std::string, std::string>>& next = {},
                std::chrono::milliseconds next_after = std::chrono::milliseconds(0)) {
    const int before = clipboard_->GetSequenceNumber();
    std::vector<std::string> args = {ZELKO_CLIPBOARD_OWNER};
    for (const auto& [type, bytes] : formats) {
      args.push_back(type + "=" + WriteTemp("owner-in-" + std::to_string(++files_), bytes));
    }
    if (!next.empty()) {
      args.push_back("--next");
      args.push_back(std::to_string(next_after.count()));
      for (const auto& [type, bytes] : next) {
        args.push_back(type + "=" + WriteTemp("owner-in-" + std::to_string(++files_), bytes));
      }
    }
    owners_.push_back(std::make_unique<ChildProcess>(args));
    ASSERT_TRUE(PumpUntil([&] { return clipboard_->GetSequenceNumber() != before; }))
        << "the owner did not take the clipboard";
  }

  // Reads the clipboard as `type` with xclip, serving our side meanwhile.
  std::string XclipGet(const std::string& type) {
    const std::string out = (dir_.path() / ("xclip-out-" + std::to_string(++files_))).string();
    ChildProcess reader({"xclip", "-selection", "clipboard", "-o", "-t", type}, out);
    EXPECT_TRUE(PumpUntil([&] { return reader.Poll().has_value(); })) << "xclip -o hangs";
    return ReadTextFile(out);
  }

  // Snapshots so far, after the clipboard has had time to settle.
  std::vector<CBSnapshotData> SettledSnapshots(
      std::chrono::milliseconds quiet = std::chrono::milliseconds(600)) {
    PumpFor(quiet);
    std::lock_guard lock(mutex_);
    return snapshots_;
  }

  std::vector<CBSnapshotData> WaitSnapshots(std::size_t count) {
    PumpUntil([&] {
      std::lock_guard lock(mutex_);
      return snapshots_.size() >= count;
    });
    return SettledSnapshots(std::chrono::milliseconds(300));
  }

  void ClearSnapshots() {
    std::lock_guard lock(mutex_);
    snapshots_.clear();
  }

  // A write from a peer arrives on another thread while the UI thread keeps running.
  template <typename Write>
  bool FromPeerThread(Write write) {
    std::atomic<int> result{-1};
    std::thread peer([&] { result = write() ? 1 : 0; });
    PumpUntil([&] { return result.load() >= 0; });
    peer.join();
    return result == 1;
  }

  // A peer's image lands once a pool thread has prepared it: waits for that write.
  bool SetImageFromPeer(const std::string& png) {
    CBImageWriteParams image;
    image.data.assign(png.begin(), png.end());
    const int before = clipboard_->GetSequenceNumber();
    return FromPeerThread([&] { return clipboard_->SetImage(image); }) &&
           PumpUntil([&] { return clipboard_->GetSequenceNumber() != before; });
  }

  static std::string Png(const QImage& image, const char* format = "PNG") {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out.toStdString();
  }

  static QImage TestImage(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        image.setPixel(x, y, qRgba(x * 7, y * 13, (x + y) * 3, 200 + (x % 50)));
    return image;
  }

  TempDir dir_;
  std::unique_ptr<ThreadPool> pool_ = std::make_unique<ThreadPool>(4);
  MemorySettings settings_;
  ConfigManager config_{settings_, "test-host"};
  ClipboardQtOptions options_;
  std::vector<std::unique_ptr<ChildProcess>> owners_;
  std::unique_ptr<ClipboardInstanceQt> clipboard_;
  std::mutex mutex_;
  std::vector<CBSnapshotData> snapshots_;
  int files_ = 0;
};

}  // namespace zelko::testing
