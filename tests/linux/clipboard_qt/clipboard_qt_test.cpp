#include <sys/stat.h>

#include <QTimer>
#include <QUrl>
#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "clipboard/cf_html.h"
#include "clipboard/fake_remote_reader.h"
#include "clipboard/file_list.h"
#include "clipboard/image_bombs.h"
#include "clipboard/image_conversion.h"
#include "linux/clipboard_qt/clipboard_fixture.h"
#include "support/log_capture.h"

using namespace zelko;
using namespace zelko::testing;
namespace fs = std::filesystem;

namespace {

using ClipboardRead = ClipboardQtFixture;
using ClipboardWrite = ClipboardQtFixture;

std::string Uri(const fs::path& path) {
  return QUrl::fromLocalFile(QString::fromStdString(path.string())).toEncoded().toStdString();
}

std::string Str(const SharedBytes& bytes) { return std::string(bytes->begin(), bytes->end()); }

std::vector<std::string> Names(const CBFileList& list) {
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.rel);
  return names;
}

}  // namespace

TEST_F(ClipboardRead, TextImagesAndFilesFromXclip) {
  const std::string text = "Grüße, 世界 – ✓";
  XclipSet("UTF8_STRING", text);
  auto snapshots = WaitSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  ASSERT_EQ(snapshots[0].content.index(), kContentText);
  EXPECT_EQ(std::get<CBTextData>(snapshots[0].content).text, text);
  EXPECT_EQ(snapshots[0].sequence, clipboard_->GetSequenceNumber());

  // A PNG crosses byte for byte, its size read from the header.
  ClearSnapshots();
  const std::string png = Png(TestImage(33, 21));
  XclipSet("image/png", png);
  snapshots = WaitSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  ASSERT_EQ(snapshots[0].content.index(), kContentImage);
  const auto& image = std::get<CBImageData>(snapshots[0].content);
  EXPECT_EQ(Str(image.png), png);
  EXPECT_EQ(image.width, 33);
  EXPECT_EQ(image.height, 21);

  // A bitmap becomes a PNG of the same pixels.
  ClearSnapshots();
  const QImage opaque = TestImage(17, 9).convertToFormat(QImage::Format_RGB32);
  XclipSet("image/bmp", Png(opaque, "BMP"));
  snapshots = WaitSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  ASSERT_EQ(snapshots[0].content.index(), kContentImage);
  const auto& converted = std::get<CBImageData>(snapshots[0].content);
  EXPECT_EQ(converted.width, 17);
  EXPECT_EQ(Str(converted.png).substr(1, 3), "PNG");
  EXPECT_EQ(QImage::fromData(QByteArray::fromStdString(Str(converted.png)))
                .convertToFormat(QImage::Format_RGB32),
            opaque);

  // Any other image a program offers is turned into a PNG too.
  ClearSnapshots();
  XclipSet("image/jpeg", Png(opaque, "JPG"));
  snapshots = WaitSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  ASSERT_EQ(snapshots[0].content.index(), kContentImage);
  EXPECT_EQ(std::get<CBImageData>(snapshots[0].content).width, 17);
  EXPECT_EQ(std::get<CBImageData>(snapshots[0].content).height, 9);
  EXPECT_EQ(Str(std::get<CBImageData>(snapshots[0].content).png).substr(1, 3), "PNG");

  // Bytes that claim to be a PNG but are not still cross unchanged, with no size.
  ClearSnapshots();
  XclipSet("image/png", "not really a png");
  snapshots = WaitSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  ASSERT_EQ(snapshots[0].content.index(), kContentImage);
  EXPECT_EQ(std::get<CBImageData>(snapshots[0].content).width, 0);
  EXPECT_EQ(Str(std::get<CBImageData>(snapshots[0].content).png), "not really a png");
}

TEST_F(ClipboardRead, FileCopiesAreListedWithTheirTreeAndCap) {
  const fs::path src = dir_.path() / "src";
  fs::create_directories(src / "sub" / "inner");
  std::ofstream(src / "a file.txt") << "hello";
  std::ofstream(src / "sub" / "inner" / "f.txt") << "x";
  fs::create_directories(src / "big");
  for (int i = 0; i < 300; ++i) std::ofstream(src / "big" / ("f" + std::to_string(i)));

  XclipSet("text/uri-list", Uri(src / "a file.txt") + "\r\n");
  auto snapshots = WaitSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  ASSERT_EQ(snapshots[0].content.index(), kContentFiles);
  const auto& one = std::get<CBFileList>(snapshots[0].content);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].rel, "a file.txt");
  EXPECT_EQ(one[0].size, 5u);
  EXPECT_TRUE(one[0].provider);

  ClearSnapshots();
  XclipSet("x-special/gnome-copied-files", "copy\n" + Uri(src / "sub"));
  snapshots = WaitSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  ASSERT_EQ(snapshots[0].content.index(), kContentFiles);
  EXPECT_EQ(Names(std::get<CBFileList>(snapshots[0].content)),
            (std::vector<std::string>{"sub", "sub\\inner", "sub\\inner\\f.txt"}));

  ClearSnapshots();
  XclipSet("text/uri-list", "# comment\r\n" + Uri(src / "big") + "\r\n");
  snapshots = WaitSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  ASSERT_EQ(snapshots[0].content.index(), kContentFiles);
  EXPECT_EQ(std::get<CBFileList>(snapshots[0].content).size(), kMaxFileListEntries);

  // A uri-list of web addresses is not a file copy: it is read as the addresses' text.
  ClearSnapshots();
  XclipSet("text/uri-list", "https://example.org/a\r\n");
  snapshots = WaitSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  ASSERT_EQ(snapshots[0].content.index(), kContentText);
  EXPECT_EQ(std::get<CBTextData>(snapshots[0].content).text, "https://example.org/a");
}

TEST_F(ClipboardRead, TextComesWithItsHtmlAndRtf) {
  const std::string html = "<meta charset=\"utf-8\"><b>fett ä</b>";
  const std::string rtf = "{\\rtf1\\ansi fett}";
  OwnerSet({{"text/plain", "fett ä"}, {"text/html", html}, {"text/rtf", rtf}});
  auto snapshots = WaitSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  ASSERT_EQ(snapshots[0].content.index(), kContentText);
  const auto& text = std::get<CBTextData>(snapshots[0].content);
  EXPECT_EQ(text.text, "fett ä");
  EXPECT_EQ(text.rtf, rtf);
  EXPECT_EQ(text.html.rfind("Version:", 0), 0u);  // the CF_HTML form peers expect
  EXPECT_NE(StripCfHtml(text.html).find(html), std::string::npos) << text.html;

  // HTML that already carries a CF_HTML header is not wrapped twice.
  ClearSnapshots();
  OwnerSet({{"text/plain", "x"}, {"text/html", WrapCfHtml("<i>x</i>")}});
  snapshots = WaitSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  const auto& again = std::get<CBTextData>(snapshots[0].content);
  EXPECT_EQ(again.html.find("Version:", 1), std::string::npos) << again.html;
  EXPECT_NE(again.html.find("<i>x</i>"), std::string::npos);
}

TEST_F(ClipboardRead, LinkSettingDecidesWhatIsRead) {
  config_.SetLink(kLinkImage);
  XclipSet("UTF8_STRING", "text while only images are linked");
  EXPECT_TRUE(SettledSnapshots().empty());

  // Files disabled: a file copy is nothing, never read as the text the file manager offers.
  config_.SetLink(kLinkText | kLinkImage);
  std::ofstream(dir_.path() / "f.txt") << "f";
  OwnerSet({{"text/uri-list", Uri(dir_.path() / "f.txt") + "\r\n"},
            {"text/plain", (dir_.path() / "f.txt").string()}});
  EXPECT_TRUE(SettledSnapshots().empty());

  // Text and files enabled with a clipboard holding both: files win.
  config_.SetLink(kLinkText | kLinkFile);
  OwnerSet({{"text/uri-list", Uri(dir_.path() / "f.txt") + "\r\n"},
            {"text/plain", (dir_.path() / "f.txt").string()}});
  auto snapshots = WaitSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].content.index(), kContentFiles);
}

TEST_F(ClipboardRead, TextItsOwnerMarksSecretIsNotShared) {
  LogCapture log;
  // As a password manager offers a password: the text and the hint, from one owner.
  OwnerSet({{"text/plain", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
  EXPECT_TRUE(SettledSnapshots().empty());
  EXPECT_EQ(log.Count("ClipboardInstanceQt: the clipboard content is marked secret; not shared"),
            1);
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;

  // Only the value "secret" marks it.
  OwnerSet({{"text/plain", "shown"}, {"x-kde-passwordManagerHint", "public"}});
  auto snapshots = WaitSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(std::get<CBTextData>(snapshots[0].content).text, "shown");

  ClearSnapshots();
  OwnerSet({{"text/plain", "plain text"}});
  snapshots = WaitSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(std::get<CBTextData>(snapshots[0].content).text, "plain text");
  EXPECT_EQ(log.Count("marked secret"), 1);
}

TEST_F(ClipboardRead, QuickChangesGiveOneSnapshotOfTheNewest) {
  // One client changes the content twice, 30 ms apart: well within the settle time.
  OwnerSet({{"text/plain", "first"}}, {{"text/plain", "second"}}, std::chrono::milliseconds(30));
  auto snapshots = SettledSnapshots(std::chrono::milliseconds(1000));
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(std::get<CBTextData>(snapshots[0].content).text, "second");
}

TEST_F(ClipboardRead, ACopyMadeWhileObserversRunIsNotLost) {
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  clipboard_->AddObserver([&](const CBSnapshotData&) {
    if (entered++ == 0) {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  XclipSet("UTF8_STRING", "one");
  ASSERT_TRUE(PumpUntil([&] { return entered > 0; }));
  XclipSet("UTF8_STRING", "two");  // the job that read "one" has not ended yet
  release = true;
  auto snapshots = WaitSnapshots(2);
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(std::get<CBTextData>(snapshots[0].content).text, "one");
  EXPECT_EQ(std::get<CBTextData>(snapshots[1].content).text, "two");
}

TEST_F(ClipboardRead, AReadThatThrowsDoesNotStopLaterReads) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  clipboard_->AddObserver([calls](const CBSnapshotData&) {
    if (calls->fetch_add(1) == 0) throw std::runtime_error("the first notification fails");
  });
  XclipSet("UTF8_STRING", "one");
  ASSERT_EQ(WaitSnapshots(1).size(), 1u);
  XclipSet("UTF8_STRING", "two");
  auto snapshots = WaitSnapshots(2);
  ASSERT_EQ(snapshots.size(), 2u) << "the read after a failed one never came";
  EXPECT_EQ(std::get<CBTextData>(snapshots[1].content).text, "two");
}

TEST_F(ClipboardRead, OwnerExitingGivesNoSnapshot) {
  XclipSet("UTF8_STRING", "short lived");
  ASSERT_EQ(WaitSnapshots(1).size(), 1u);
  const int before = clipboard_->GetSequenceNumber();
  owners_.back()->Kill();
  ASSERT_TRUE(PumpUntil([&] { return clipboard_->GetSequenceNumber() != before; }));
  EXPECT_EQ(SettledSnapshots().size(), 1u);
}

TEST_F(ClipboardWrite, TextAndImagesFromPeersReadBackExactlyAndAreNotSentOn) {
  CBTextWriteParams params;
  params.text = "vom Peer: Grüße 🙂";
  params.html = WrapCfHtml("<p>vom <b>Peer</b></p>");
  params.rtf = "{\\rtf1 vom Peer}";
  ASSERT_TRUE(FromPeerThread([&] { return clipboard_->SetText(params); }));
  EXPECT_EQ(XclipGet("UTF8_STRING"), params.text);
  const std::string html = XclipGet("text/html");
  EXPECT_EQ(html.find("Version:"), std::string::npos) << html;  // Linux programs get plain markup
  EXPECT_NE(html.find("<p>vom <b>Peer</b></p>"), std::string::npos) << html;
  EXPECT_EQ(XclipGet("text/rtf"), params.rtf);

  const std::string png = Png(TestImage(40, 30));
  ASSERT_TRUE(SetImageFromPeer(png));
  EXPECT_EQ(XclipGet("image/png"), png);
  const QImage bmp = QImage::fromData(QByteArray::fromStdString(XclipGet("image/bmp")), "BMP");
  EXPECT_EQ(bmp.convertToFormat(QImage::Format_ARGB32), TestImage(40, 30));

  EXPECT_FALSE(clipboard_->SetAudio({}));
  CBTextWriteParams empty;
  EXPECT_FALSE(FromPeerThread([&] { return clipboard_->SetText(empty); }));
  // None of the writes came back as a snapshot (they would be echoed to the peers).
  EXPECT_TRUE(SettledSnapshots().empty());

  // After an own write the next outside copy is read as usual.
  XclipSet("UTF8_STRING", "local again");
  auto snapshots = WaitSnapshots(1);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(std::get<CBTextData>(snapshots[0].content).text, "local again");
}

TEST_F(ClipboardWrite, PeerImagesOfferTheBitmapPreparedOffTheUserInterfaceThread) {
  const std::string cases[] = {
      Png(TestImage(40, 30)),                                            // 4 channels
      Png(TestImage(17, 9).convertToFormat(QImage::Format_RGB888)),      // 3 channels
      Png(TestImage(33, 5).convertToFormat(QImage::Format_Grayscale8)),  // grey
  };
  for (const std::string& png : cases) {
    ASSERT_TRUE(SetImageFromPeer(png));
    const auto expected =
        PngToBitmap({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
    ASSERT_TRUE(expected);
    EXPECT_EQ(XclipGet("image/png"), png);
    EXPECT_EQ(XclipGet("image/bmp"), std::string(expected->bytes.begin(), expected->bytes.end()));
  }
}

// The attack: a 30000 x 30000 PNG of under 1 MiB from a peer, then a local program asking for
// image/bmp, used to decode on the UI thread for minutes and grow the program by gigabytes.
// Images that cannot be converted are offered as their PNG bytes only, and the UI thread takes
// the next peer write at once.
TEST_F(ClipboardWrite, ImagesThatCannotBeConvertedAreOfferedAsPngOnly) {
  const std::string cases[] = {GreyPng(30000, 30000), "not really a png"};
  for (const std::string& png : cases) {
    ASSERT_TRUE(SetImageFromPeer(png));
    EXPECT_EQ(XclipGet("image/png"), png);
    const std::string targets = XclipGet("TARGETS");
    EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
    EXPECT_EQ(targets.find("image/bmp"), std::string::npos) << targets;
    EXPECT_EQ(XclipGet("image/bmp"), "");
    CBTextWriteParams text;
    text.text = "after the image";
    ASSERT_TRUE(FromPeerThread([&] { return clipboard_->SetText(text); }));
    EXPECT_EQ(XclipGet("UTF8_STRING"), text.text);
  }
}

// An image is converted on the pool while the peer's next write may already be placed: the
// newer write stays, and the image is never placed over it.
TEST_F(ClipboardWrite, ATextRightAfterAnImageIsNotOverwrittenByIt) {
  const std::string png = GreyPng(4000, 3000);
  CBImageWriteParams image;
  image.data.assign(png.begin(), png.end());
  CBTextWriteParams text;
  text.text = "newer than the image";
  const int before = clipboard_->GetSequenceNumber();
  // The text follows while the image is being converted (12 Mpx take far longer than 100 ms).
  ASSERT_TRUE(FromPeerThread([&] {
    const bool image_taken = clipboard_->SetImage(image);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return image_taken && clipboard_->SetText(text);
  }));
  EXPECT_EQ(XclipGet("UTF8_STRING"), text.text);
  // Images are prepared one after another: once a later one is offered, the first one is done
  // with, and it placed nothing (one change for the text, one for the later image).
  const std::string later = Png(TestImage(3, 3));
  CBImageWriteParams later_image;
  later_image.data.assign(later.begin(), later.end());
  ASSERT_TRUE(FromPeerThread([&] { return clipboard_->SetImage(later_image); }));
  ASSERT_TRUE(PumpUntil([&] { return XclipGet("image/png") == later; }));
  EXPECT_EQ(clipboard_->GetSequenceNumber() - before, 2);
}

TEST_F(ClipboardWrite, AWriteTheUserInterfaceCannotTakeInTimeIsDropped) {
  clipboard_.reset();
  options_.write_timeout = std::chrono::milliseconds(200);
  Create();
  XclipSet("UTF8_STRING", "local");
  ASSERT_EQ(WaitSnapshots(1).size(), 1u);
  // The UI thread is busy (not serving events) for longer than the write may wait.
  CBTextWriteParams params;
  params.text = "late";
  bool result = true;
  std::thread peer([&] { result = clipboard_->SetText(params); });
  peer.join();
  EXPECT_FALSE(result);
  // Once the UI thread is back the abandoned write does not land on the clipboard.
  PumpFor(std::chrono::milliseconds(200));
  EXPECT_EQ(XclipGet("UTF8_STRING"), "local");
}

TEST_F(ClipboardWrite, RemoteFilesArePastedFromTheMount) {
  ASSERT_TRUE(clipboard_->remote_files_mounted());
  auto reader = std::make_shared<FakeRemoteReader>();
  const Bytes body = PatternBytes(3 * 1024 * 1024 + 5);
  reader->Add("k1", body);
  reader->Add("k2", PatternBytes(10, 9));
  std::vector<CBRemoteFileEntry> list(5);
  list[0].rel = "dir";
  list[0].is_directory = true;
  list[1] = {"dir\\data.bin", body.size(), 0, 0, 0, 1700000000, false, true, "k1", reader};
  list[2] = {"..\\..\\x", 10, 0, 0, 0, 0, false, true, "k2", reader};
  list[3] = {"a\\..\\..\\b", 10, 0, 0, 0, 0, false, true, "k2", reader};
  list[4] = {"top.txt", 10, 0, 0, 0, 0, false, true, "k2", reader};
  ASSERT_TRUE(FromPeerThread([&] { return clipboard_->SetFiles(list); }));

  const std::string uris = XclipGet("text/uri-list");
  const fs::path mount = clipboard_->remote_mount_point();
  const fs::path folder = mount / "1";
  EXPECT_EQ(uris, Uri(folder / "dir") + "\r\n" + Uri(folder / "top.txt") + "\r\n");
  EXPECT_EQ(XclipGet("x-special/gnome-copied-files"),
            "copy\n" + Uri(folder / "dir") + "\n" + Uri(folder / "top.txt"));
  EXPECT_EQ(XclipGet("UTF8_STRING"),
            (folder / "dir").string() + "\n" + (folder / "top.txt").string());

  const fs::path source = WriteTemp("source.bin", std::string(body.begin(), body.end()));
  ChildProcess cmp({"cmp", source.string(), (folder / "dir" / "data.bin").string()});
  ASSERT_TRUE(PumpUntil([&] { return cmp.Poll().has_value(); }));
  EXPECT_EQ(cmp.Poll(), 0);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "dir" / "data.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_EQ(st.st_size, static_cast<off_t>(body.size()));

  // Hostile names are nowhere: not in the list, not beside it, not above the mount.
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(mount))
    found.push_back(fs::relative(e.path(), mount).string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"1", "1/dir", "1/dir/data.bin", "1/top.txt"}));
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
  EXPECT_FALSE(fs::exists(dir_.path() / "b"));
  // The program's own write was not read back.
  EXPECT_TRUE(SettledSnapshots(std::chrono::milliseconds(300)).empty());
}

TEST_F(ClipboardWrite, WithoutFuseBodiesAreFetchedIntoTheCacheAfterTheFirstPaste) {
  ScopedXdgHome home;
  clipboard_.reset();
  options_.use_fuse = false;
  Create();
  auto reader = std::make_shared<FakeRemoteReader>();
  const Bytes body = PatternBytes(5 * 1024 * 1024);
  reader->Add("k", body);
  std::vector<CBRemoteFileEntry> list(3);
  list[0] = {"f.bin", body.size(), 0, 0, 0, 0, false, true, "k", reader};
  list[1] = {"..\\..\\escape", 1, 0, 0, 0, 0, false, true, "k", reader};
  list[2] = {"a\\..\\..\\b", 1, 0, 0, 0, 0, false, true, "k", reader};
  ASSERT_TRUE(FromPeerThread([&] { return clipboard_->SetFiles(list); }));
  EXPECT_EQ(reader->calls(), 0);  // nothing fetched before a paste

  // The first paste starts the fetch on the pool and gets nothing; once the bodies are in, a
  // paste gets their paths.
  std::string uris = XclipGet("text/uri-list");
  ASSERT_TRUE(PumpUntil([&] {
    if (uris.empty()) uris = XclipGet("text/uri-list");
    return !uris.empty();
  }));
  const fs::path received = home.root() / "cache" / "zelko" / "received";
  ASSERT_EQ(uris.rfind(Uri(received), 0), 0u) << uris;
  const fs::path pasted =
      QUrl::fromEncoded(QByteArray::fromStdString(uris.substr(0, uris.find('\r'))))
          .toLocalFile()
          .toStdString();
  std::ifstream in(pasted, std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), body);
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(home.root()))
    if (e.is_regular_file()) found.push_back(e.path().filename().string());
  EXPECT_EQ(found, std::vector<std::string>{"f.bin"});
}

TEST_F(ClipboardWrite, WithoutFuseAStalledPeerNeverHoldsUpTheUserInterface) {
  ScopedXdgHome home;
  clipboard_.reset();
  options_.use_fuse = false;
  options_.remote_read_timeout = std::chrono::seconds(60);  // longer than any wait below
  Create();
  auto reader = std::make_shared<FakeRemoteReader>();
  reader->SetMode(FakeRemoteReader::Mode::kStall);
  std::vector<CBRemoteFileEntry> list(1);
  list[0] = {"f.bin", 100, 0, 0, 0, 0, false, true, "k", reader};
  ASSERT_TRUE(FromPeerThread([&] { return clipboard_->SetFiles(list); }));

  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(5);
  // Each paste is answered at once (with nothing) while the peer keeps the fetch waiting.
  EXPECT_EQ(XclipGet("text/uri-list"), "");
  ASSERT_TRUE(PumpUntil([&] { return reader->calls() > 0; }));
  const int before = ticks;
  EXPECT_EQ(XclipGet("text/uri-list"), "");
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_GT(ticks, before) << "the timer stopped while a fetch hangs";

  // New content cancels the fetch, which leaves no partial folder.
  const fs::path received = home.root() / "cache" / "zelko" / "received";
  ASSERT_TRUE(fs::exists(received));
  CBTextWriteParams text;
  text.text = "next";
  ASSERT_TRUE(FromPeerThread([&] { return clipboard_->SetText(text); }));
  EXPECT_TRUE(PumpUntil([&] { return fs::is_empty(received); }));
}
