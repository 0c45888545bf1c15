// The update client end to end against a real HTTPS server on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/path_text.h"
#include "platform/process.h"
#include "support/environment.h"
#include "temp_dir.h"
#include "test_server.h"
#include "update/sparkle.h"

namespace sparkle {
namespace {

using zelko::testing::Answer;
using zelko::testing::OneItemFeed;
using zelko::testing::SetEnvironment;
using zelko::testing::SigningKey;
using zelko::testing::TempDir;
using zelko::testing::TestHttpServer;
using zelko::testing::UnsetEnvironment;

// Passed as the context pointer of client calls and filled in by the callbacks below. The counters
// add up across calls, while the text and size fields keep the latest values. The field cancel
// works the other way: a test sets it and OnProgress hands it to the client.
struct Recorder {
  int found = 0;
  std::string version, title, description, package_url, arguments;
  std::int64_t length = 0;
  std::uint64_t last_total = 0, last_received = 0;
  int cancel = 0;
  int started = 0;
};

// Building a std::string from a null pointer is undefined, so null becomes empty text. An
// expectation on a recorded field therefore cannot tell null from empty.
std::string Text(const char* s) { return s ? s : ""; }

// Copies each string out of the info, so the expectations do not depend on how long the client
// keeps its memory.
bool OnFound(const SparkleUpdateInfo* info, void* context) {
  auto* r = static_cast<Recorder*>(context);
  ++r->found;
  r->version = Text(info->version);
  r->title = Text(info->title);
  r->description = Text(info->description);
  r->package_url = Text(info->package_url);
  r->arguments = Text(info->installer_arguments);
  r->length = info->package_length;
  return true;
}
// The return value steers the transfer: 0, the default, lets it go on, and DownloadFailures sets 1
// to make Download end with HttpFailed.
int OnProgress(std::uint64_t total, std::uint64_t received, void* context) {
  auto* r = static_cast<Recorder*>(context);
  r->last_total = total;
  r->last_received = received;
  return r->cancel;
}
int OnStarted(void* context) {
  ++static_cast<Recorder*>(context)->started;
  return 0;
}
// Has static storage, so the pointer given to a client stays valid for the whole run, even for the
// process-wide client that outlives a fixture.
constexpr SparkleCallbacks kCallbacks{&OnFound, &OnProgress, &OnStarted};

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as empty
// text, so a missing file shows up as a failed comparison and not as an exception.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}
// Opening follows a symbolic link and truncates its target. The temporary stream is closed at the
// end of the statement, so the data is on disk before the next step.
void WriteFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Usual order in a test: Publish puts a package and its feed on the server, Init points client_ at
// that feed, then CheckUpdate, Download and Install run with recorder_ as context. GoogleTest
// builds a new fixture for each test, so counts start at zero.
class SparkleClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The German description expected in CheckFindsNewerVersionAndSendsHeaders depends on this.
    // LC_ALL and LC_MESSAGES take precedence over LANG, so both are cleared below.
    SetEnvironment("LANG", "de_DE.UTF-8");
    // Tests place files and links at the package path themselves, and neither opening a stream nor
    // creating a link makes the parent folder.
    std::filesystem::create_directories(PackageFile().parent_path());
    UnsetEnvironment("LC_ALL");
    UnsetEnvironment("LC_MESSAGES");
  }

  // Serves `package` at /pkg and a feed for 1.0.3 at /appcast.xml signed with `signature`
  // (the package's own signature when empty).
  void Publish(const std::string& package, std::string signature = {},
               const std::string& arguments = {}) {
    if (signature.empty()) signature = key_.SignBase64(package);
    server_.Set("/pkg", Answer{200, package, {}});
    // Declares the true size of the package as its length. Tests that need a false length build
    // the feed themselves.
    server_.Set("/appcast.xml", Answer{200,
                                       OneItemFeed("1.0.3", server_.Url("/pkg"), signature,
                                                   arguments, package.size()),
                                       {}});
  }
  void Init() {
    // Must come before the first check: the server's certificate is not in the system bundle, so
    // without this file the HTTPS request fails.
    client_.SetCaFile(server_.ca_file());
    ASSERT_EQ(
        client_.Init(&kCallbacks, server_.Url("/appcast.xml").c_str(), key_.PublicBase64().c_str()),
        SparkleError::Ok);
  }
  // In a folder whose name is not ASCII, as a user's temporary folder may be. The client takes
  // the path as UTF-8 text.
  std::filesystem::path PackageFile() const {
    // The name has a space as well as bytes outside ASCII. The conversion is needed because a path
    // built from plain char text on Windows is read in the active code page, not as UTF-8.
    return dir_.path() / zelko::PathFromUtf8("caf\xC3\xA9 \xE2\x9C\x93") / "zelko.1.0.3.updater";
  }
  // Returns a temporary. Calling c_str() on it inside the argument list is fine, since it lives
  // until the full expression, including the client call, has ended.
  std::string PackagePath() const { return PackageFile().string(); }

  // Declaration order matters: server_ is built from the path of dir_, so dir_ must come first.
  // Destruction runs in reverse, so the client goes before the server and the server before its
  // folder.
  TempDir dir_;
  TestHttpServer server_{dir_.path()};
  SigningKey key_;
  SparkleClient client_;
  Recorder recorder_;
};

// Covers the refusals of Init and the state they leave behind. One bad key is not base64; the
// other is well-formed but holds just 16 bytes (24 characters, two of them padding), so its
// refusal cannot come from the encoding.
TEST_F(SparkleClientTest, InitRefusesMissingPartsAndRunsOnce) {
  const std::string key = key_.PublicBase64();
  const std::string feed = server_.Url("/appcast.xml");
  const SparkleCallbacks none{};
  // Lacks just the progress callback. This gives Failed, whereas a null table or one with no
  // callbacks gives InvalidArgument.
  const SparkleCallbacks partial{&OnFound, nullptr, &OnStarted};
  struct Case {
    const SparkleCallbacks* callbacks;
    const char* feed;
    const char* key;
    SparkleError result;
  } cases[] = {
      {nullptr, feed.c_str(), key.c_str(), SparkleError::InvalidArgument},
      {&none, feed.c_str(), key.c_str(), SparkleError::InvalidArgument},
      {&kCallbacks, "", key.c_str(), SparkleError::InvalidArgument},
      {&kCallbacks, feed.c_str(), nullptr, SparkleError::InvalidArgument},
      {&kCallbacks, feed.c_str(), "not base64 at all!", SparkleError::InvalidArgument},
      {&kCallbacks, feed.c_str(), "AAECAwQFBgcICQoLDA0ODw==", SparkleError::InvalidArgument},
      {&partial, feed.c_str(), key.c_str(), SparkleError::Failed},
  };
  for (const auto& c : cases) {
    // A new client for each case, so that NotInitialized below shows what this refused Init left
    // behind and not an earlier one.
    SparkleClient client;
    EXPECT_EQ(client.Init(c.callbacks, c.feed, c.key), c.result);
    EXPECT_EQ(client.CheckUpdate(&recorder_), SparkleError::NotInitialized);
  }
  SparkleClient client;
  EXPECT_EQ(client.Init(&kCallbacks, feed.c_str(), key.c_str()), SparkleError::Ok);
  EXPECT_EQ(client.Init(&kCallbacks, "https://other/", key.c_str()),
            SparkleError::AlreadyInitialized);
  EXPECT_EQ(client.Download("", &recorder_), SparkleError::InvalidArgument);
  EXPECT_EQ(client.Install(&recorder_), SparkleError::NotInitialized);  // nothing downloaded
}

// These free functions share state that outlives the fixture, so the expectations ahead of
// SparkleInit need a process where it has not yet run. Keep other tests in this program from
// calling it.
TEST_F(SparkleClientTest, ProcessWideFunctionsBeforeAndAfterInit) {
  EXPECT_EQ(SparkleSetTimeouts(1, 1, 1), -1);
  EXPECT_EQ(SparkleCheckUpdate(&recorder_), SparkleError::NotInitialized);
  EXPECT_EQ(SparkleInstall(&recorder_), SparkleError::NotInitialized);
  // The path is judged before the state: null gives InvalidArgument even without a client, while a
  // usable path on an uninitialized client gives NotInitialized, as the end of DownloadFailures
  // shows.
  EXPECT_EQ(SparkleDownload(nullptr, &recorder_), SparkleError::InvalidArgument);
  SparkleSetHttpHeader("User-Agent", "x");  // no client yet: nothing happens

  // The process-wide client trusts the system bundle only, which lacks the test certificate.
  Publish("package");
  EXPECT_EQ(
      SparkleInit(&kCallbacks, server_.Url("/appcast.xml").c_str(), key_.PublicBase64().c_str()),
      SparkleError::Ok);
  EXPECT_EQ(SparkleSetTimeouts(5, 5, 5), 0);
  EXPECT_EQ(SparkleCheckUpdate(&recorder_), SparkleError::HttpFailed);
  // The certificate is rejected during the TLS handshake, before a request is sent, so the server
  // has nothing to count.
  EXPECT_EQ(server_.Count("/appcast.xml"), 0);
  EXPECT_EQ(recorder_.found, 0);
}

TEST_F(SparkleClientTest, CheckFindsNewerVersionAndSendsHeaders) {
  Publish("package bytes", {}, "--quiet");
  Init();
  ASSERT_EQ(client_.CheckUpdate(&recorder_), SparkleError::Ok);
  EXPECT_EQ(recorder_.found, 1);
  EXPECT_EQ(recorder_.version, "1.0.3");
  EXPECT_EQ(recorder_.title, "Zelko 1.0.3");
  EXPECT_EQ(recorder_.description, "Hinweise");  // in the user's language
  EXPECT_EQ(recorder_.package_url, server_.Url("/pkg"));
  // "package bytes" is 7 + 1 + 5 = 13 characters, the length Publish declared.
  EXPECT_EQ(recorder_.length, 13);
  EXPECT_EQ(recorder_.arguments, "--quiet");
  EXPECT_EQ(server_.LastHeader("User-Agent"), "SparkleUpdater");

  // The lower-case name must replace the default User-Agent, because header names ignore case. Of
  // the three calls two leave an entry: X-Empty has an empty value and is not kept.
  client_.SetHttpHeader("user-agent", "Agent/2");
  client_.SetHttpHeader("X-Extra", "1");
  client_.SetHttpHeader("X-Empty", "");
  ASSERT_EQ(client_.headers().size(), 2u);
  ASSERT_EQ(client_.CheckUpdate(&recorder_), SparkleError::Ok);
  EXPECT_EQ(server_.LastHeader("User-Agent"), "Agent/2");
  EXPECT_EQ(server_.LastHeader("X-Extra"), "1");
}

TEST_F(SparkleClientTest, FeedFailures) {
  Init();
  // A valid feed behind the redirect. If the client followed it, the check would return Ok and the
  // count at the end would not be 0.
  server_.Set("/ok.xml",
              Answer{200, OneItemFeed("1.0.3", "https://x/p", key_.SignBase64("p")), {}});
  // An empty body with status 200 counts as a transfer failure, not a parse failure. The oversized
  // body is one byte past the cap and is reported as ParseFailed.
  struct Case {
    const char* name;
    Answer answer;
    SparkleError result;
  } cases[] = {
      {"not found", Answer{404, "<rss/>", {}}, SparkleError::HttpFailed},
      {"empty body", Answer{200, "", {}}, SparkleError::HttpFailed},
      {"redirect", Answer{302, "", server_.Url("/ok.xml")}, SparkleError::HttpFailed},
      {"not xml", Answer{200, "{\"json\": true}", {}}, SparkleError::ParseFailed},
      {"larger than the cap", Answer{200, std::string(kMaxAppcastBytes + 1, ' '), {}},
       SparkleError::ParseFailed},
  };
  for (const auto& c : cases) {
    // The same client goes through all cases, so a failed check must leave it able to check again.
    server_.Set("/appcast.xml", c.answer);
    EXPECT_EQ(client_.CheckUpdate(&recorder_), c.result) << c.name;
  }
  EXPECT_EQ(server_.Count("/ok.xml"), 0);  // the redirect was not followed
  EXPECT_EQ(recorder_.found, 0);
}

TEST_F(SparkleClientTest, AddressesOutsideHttpAreRefusedAndPlainHttpWorks) {
  for (const char* feed : {"ftp://127.0.0.1/appcast.xml", "file:///etc/passwd", "127.0.0.1/x"}) {
    SparkleClient client;
    // Init accepts these addresses without judging the scheme; the refusal comes from CheckUpdate.
    // The last one has no scheme at all.
    ASSERT_EQ(client.Init(&kCallbacks, feed, key_.PublicBase64().c_str()), SparkleError::Ok);
    EXPECT_EQ(client.CheckUpdate(&recorder_), SparkleError::HttpFailed) << feed;
  }
  TempDir plain_dir;
  TestHttpServer plain(plain_dir.path(), /*tls=*/false);
  plain.Set("/feed", Answer{200, OneItemFeed("1.0.3", "http://x/p", key_.SignBase64("p")), {}});
  SparkleClient client;
  // The upper-case scheme checks that it is matched without regard to case.
  const std::string feed = "HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/feed";
  ASSERT_EQ(client.Init(&kCallbacks, feed.c_str(), key_.PublicBase64().c_str()), SparkleError::Ok);
  EXPECT_EQ(client.CheckUpdate(&recorder_), SparkleError::Ok);
  EXPECT_EQ(recorder_.version, "1.0.3");
}

TEST_F(SparkleClientTest, VerifiedDownloadIsNotFetchedAgain) {
  const std::string package = "#!/bin/sh\nexit 0\n";
  Publish(package);
  Init();
  ASSERT_EQ(client_.CheckUpdate(&recorder_), SparkleError::Ok);

  // Whatever sits at the name beforehand is replaced, never written through.
  const auto victim = dir_.path() / "victim";
  WriteFile(victim, "precious");
  std::error_code no_links;
  // The error_code overload reports failure instead of throwing, which lets the test fall back to
  // a plain file.
  std::filesystem::create_symlink(victim, PackageFile(), no_links);
  // Where links cannot be made (Wine; Windows without the right), a file someone left there.
  if (no_links) WriteFile(PackageFile(), "planted");

  ASSERT_EQ(client_.Download(PackagePath().c_str(), &recorder_), SparkleError::Ok);
  EXPECT_EQ(ReadFile(PackageFile()), package);
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(PackageFile()));
  EXPECT_EQ(recorder_.last_received, package.size());
  EXPECT_EQ(server_.Count("/pkg"), 1);

  // The file from the first download still verifies, so it is reused and the server's count stays
  // at 1.
  ASSERT_EQ(client_.Download(PackagePath().c_str(), &recorder_), SparkleError::Ok);
  EXPECT_EQ(server_.Count("/pkg"), 1);

  // The client must check the bytes on disk again and not rely on its earlier result: the changed
  // file no longer matches the signature, so the package is fetched a second time and replaces it.
  WriteFile(PackageFile(), package + "tampered");
  ASSERT_EQ(client_.Download(PackagePath().c_str(), &recorder_), SparkleError::Ok);
  EXPECT_EQ(server_.Count("/pkg"), 2);
  EXPECT_EQ(ReadFile(PackageFile()), package);
}

TEST_F(SparkleClientTest, DownloadFailures) {
  struct Case {
    const char* name;
    bool bad_signature;
    int status;
    int cancel;
    SparkleError result;
  } cases[] = {
      {"signature of other bytes", true, 200, 0, SparkleError::SignatureInvalid},
      {"package not found", false, 404, 0, SparkleError::HttpFailed},
      {"cancelled by progress", false, 200, 1, SparkleError::HttpFailed},
  };
  for (const auto& c : cases) {
    SparkleClient client;
    client.SetCaFile(server_.ca_file());
    ASSERT_EQ(
        client.Init(&kCallbacks, server_.Url("/appcast.xml").c_str(), key_.PublicBase64().c_str()),
        SparkleError::Ok);
    // An empty signature makes Publish sign the package itself, so only the first case carries a
    // wrong one.
    Publish("the package", c.bad_signature ? key_.SignBase64("another package") : "");
    // Has to follow Publish, which sets /pkg to a 200 answer.
    if (c.status != 200) server_.Set("/pkg", Answer{c.status, "error page", {}});
    ASSERT_EQ(client.CheckUpdate(&recorder_), SparkleError::Ok) << c.name;
    recorder_.cancel = c.cancel;
    EXPECT_EQ(client.Download(PackagePath().c_str(), &recorder_), c.result) << c.name;
    EXPECT_TRUE(client.downloaded_file().empty()) << c.name;
    EXPECT_EQ(client.Install(&recorder_), SparkleError::NotInitialized) << c.name;
    // Nothing unverified is left in the temporary folder for anyone to start.
    EXPECT_FALSE(std::filesystem::exists(PackageFile())) << c.name;
    // The recorder is shared by the cases, so a leftover 1 would cancel the downloads of any case
    // added after this one.
    recorder_.cancel = 0;
  }
  EXPECT_EQ(recorder_.started, 0);
  EXPECT_EQ(client_.Download(PackagePath().c_str(), &recorder_), SparkleError::NotInitialized);
}

// A package body is cut off at the length the feed declared, at the maximum package size and at
// the download deadline, whichever comes first; each leaves no file. The signature always
// matches the whole body, so only the limits can refuse it.
TEST_F(SparkleClientTest, DownloadStopsAtItsLimitsAndLeavesNoFile) {
  using namespace std::chrono_literals;
  const std::string package(64 * 1024, 'p');
  constexpr std::uint64_t kNoLimit = kMaxPackageBytes;
  // Each failing case trips one limit. With 65536 bytes sent, a declared 65535 is one too few; the
  // maximum cases allow 32768 and declare 0xFFFFFFFF, so the declared length cannot be what stops
  // them.
  struct Case {
    const char* name;
    std::size_t declared;
    std::uint64_t max_bytes;
    Answer answer;
    SparkleError result;
  } cases[] = {
      {"exactly as declared, at the maximum", package.size(), package.size(),
       Answer{200, package, {}, false, 0}, SparkleError::Ok},
      {"longer than declared", package.size() - 1, kNoLimit, Answer{200, package, {}, false, 0},
       SparkleError::HttpFailed},
      {"longer than declared, no length header", package.size() - 1, kNoLimit,
       Answer{200, package, {}, true, 0}, SparkleError::HttpFailed},
      {"over the maximum", 0xFFFFFFFF, package.size() / 2, Answer{200, package, {}, false, 0},
       SparkleError::HttpFailed},
      {"over the maximum, no length header", 0xFFFFFFFF, package.size() / 2,
       Answer{200, package, {}, true, 0}, SparkleError::HttpFailed},
      // A byte every 20 ms would take 20 minutes.
      {"dripping past the deadline", package.size(), kNoLimit, Answer{200, package, {}, true, 20},
       SparkleError::HttpFailed},
  };
  for (const auto& c : cases) {
    SparkleClient client;
    client.SetCaFile(server_.ca_file());
    // The dripping package would need 65536 × 20 ms, about 1311 s, far beyond either duration
    // given here, so a deadline has to end it.
    client.SetTransferLimits({c.max_bytes, 60s, 1s});
    ASSERT_EQ(
        client.Init(&kCallbacks, server_.Url("/appcast.xml").c_str(), key_.PublicBase64().c_str()),
        SparkleError::Ok);
    server_.Set("/pkg", c.answer);
    // Built by hand instead of through Publish, because the declared length must differ from the
    // real size while the signature still covers the whole body.
    server_.Set("/appcast.xml", Answer{200,
                                       OneItemFeed("1.0.3", server_.Url("/pkg"),
                                                   key_.SignBase64(package), "", c.declared),
                                       {}});
    ASSERT_EQ(client.CheckUpdate(&recorder_), SparkleError::Ok) << c.name;
    EXPECT_EQ(client.Download(PackagePath().c_str(), &recorder_), c.result) << c.name;
    if (c.result == SparkleError::Ok) {
      EXPECT_EQ(ReadFile(PackageFile()), package);
      // Otherwise the next case would start with a correctly signed package at the path, and its
      // check that no file exists would mean nothing.
      std::filesystem::remove(PackageFile());
    } else {
      EXPECT_FALSE(std::filesystem::exists(PackageFile())) << c.name;
      EXPECT_TRUE(client.downloaded_file().empty()) << c.name;
    }
  }
}

TEST_F(SparkleClientTest, DrippingFeedEndsAtTheCheckDeadline) {
  using namespace std::chrono_literals;
  const std::string feed = OneItemFeed("1.0.3", server_.Url("/pkg"), key_.SignBase64("p"));
  server_.Set("/appcast.xml", Answer{200, feed, {}, true, 20});
  // At one byte every 20 ms, one second lets through about 50 bytes, less than the feed holds. The
  // part that did arrive must not be reported as an update.
  client_.SetTransferLimits({kMaxPackageBytes, 1s, 1s});
  Init();
  EXPECT_EQ(client_.CheckUpdate(&recorder_), SparkleError::HttpFailed);
  EXPECT_EQ(recorder_.found, 0);
}

// CheckUpdate passes the package address on without judging it, so each of these must fail in
// Download. Some differ from the real server's address just by a stray letter after the port or a
// user name, and the final count shows that none reached it.
TEST_F(SparkleClientTest, HostilePackageAddressesFailCleanly) {
  Init();
  const std::string port = std::to_string(server_.port());
  for (const std::string& url : std::vector<std::string>{
           "https://127.0.0.1:99999999999/pkg", "https://" + std::string(200000, 'a') + "/pkg",
           "https://127.0.0.1:" + port + "x/pkg", "https://user@127.0.0.1:" + port + "/pkg",
           "https://[::1/pkg", "https:///pkg", "https://127.0.0.1:0/pkg"}) {
    server_.Set("/appcast.xml", Answer{200, OneItemFeed("1.0.3", url, key_.SignBase64("p")), {}});
    // The address is cut to 40 characters in messages, since one of them has a host name of 200000
    // letters.
    ASSERT_EQ(client_.CheckUpdate(&recorder_), SparkleError::Ok) << url.substr(0, 40);
    EXPECT_EQ(client_.Download(PackagePath().c_str(), &recorder_), SparkleError::HttpFailed)
        << url.substr(0, 40);
  }
  EXPECT_EQ(server_.Count("/pkg"), 0);
}

// The package is a small program that writes the arguments it was given to <its path>.args.
std::string RecordArgumentsProgram() {
  // The macro names the built helper program. If it cannot be opened the result is empty, which
  // the test using it checks first.
  std::ifstream in(ZELKO_RECORD_ARGUMENTS, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST_F(SparkleClientTest, InstallerGetsSubstitutedArguments) {
  const std::string program = RecordArgumentsProgram();
  ASSERT_FALSE(program.empty());
  const auto out = dir_.path() / "args.txt";
  // The started program inherits the environment, so this must be set before Install. Without it
  // the program would write beside itself in the package folder.
  SetEnvironment("ZELKO_RECORD_ARGUMENTS_TO", out.string());
  // Read by the system's own rules: a shell's words on Linux, the command line's tail on
  // Windows, where a backslash in a path is an ordinary character. The rest means the same on
  // both.
  Publish(program, {},
          "--pid {{pid}} \"--exe={{pfile}}\" \"two words\" {{pid}} {{pfile}} /D=C:\\Users\\me");
  Init();
  ASSERT_EQ(client_.CheckUpdate(&recorder_), SparkleError::Ok);
  ASSERT_EQ(client_.Download(PackagePath().c_str(), &recorder_), SparkleError::Ok);
  ASSERT_EQ(client_.Install(&recorder_), SparkleError::Ok);
  EXPECT_EQ(recorder_.started, 1);
#ifndef _WIN32
  // The mask drops special bits such as setuid. What remains must be exactly 0700: the owner can
  // run the package, while group and others have no access.
  EXPECT_EQ(std::filesystem::status(PackageFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
#endif

  // The installer runs as a separate process, so the test waits up to 1000 × 10 ms, or 10 s. The
  // program renames its finished file into place, so once the name exists the content is complete.
  for (int i = 0; i < 1000 && !std::filesystem::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string exe = zelko::GetExecutablePath().string();
#ifdef _WIN32
  const std::string directory = "/D=C:\\Users\\me";
#else
  // A shell takes an unquoted backslash as an escape and drops it, so C:\Users\me arrives as
  // C:Usersme.
  const std::string directory = "/D=C:Usersme";
#endif
  // Only the first {{pid}} and the first {{pfile}} are replaced, by the id and executable path of
  // this test process; the later ones arrive unchanged. Quotes group words and vanish, so "two
  // words" takes one line.
  EXPECT_EQ(ReadFile(out), "--pid\n" + std::to_string(zelko::CurrentProcessId()) + "\n--exe=" +
                               exe + "\ntwo words\n{{pid}}\n{{pfile}}\n" + directory + "\n");

  // The environment belongs to the whole process and would otherwise carry over into later tests.
  UnsetEnvironment("ZELKO_RECORD_ARGUMENTS_TO");

  // The verified package is still on disk, yet after Reset the client must refuse to start it.
  client_.Reset();
  EXPECT_EQ(client_.Install(&recorder_), SparkleError::NotInitialized);
}

// One genuine combination passes first, so each refusal below can be put down to the single thing
// that was changed.
TEST(PackageSignature, RefusesWhatDoesNotVerify) {
  TempDir dir;
  SigningKey key, other;
  const auto file = (dir.path() / "p").string();
  const auto empty = (dir.path() / "empty").string();
  std::ofstream(file) << "data";
  std::ofstream(empty) << "";
  const std::string sig = key.SignBase64("data");
  const std::string pub = key.PublicBase64();
  EXPECT_TRUE(VerifyPackageSignature(file, SignatureKind::EdDsa, sig, pub));
  EXPECT_FALSE(VerifyPackageSignature(file, SignatureKind::Dsa, sig, pub));
  EXPECT_FALSE(VerifyPackageSignature(file, SignatureKind::EdDsa, sig, other.PublicBase64()));
  // Forty characters are still whole base64 groups, giving 30 bytes, so it is the short signature
  // that is refused and not broken encoding.
  EXPECT_FALSE(VerifyPackageSignature(file, SignatureKind::EdDsa, sig.substr(0, 40), pub));
  EXPECT_FALSE(VerifyPackageSignature(file, SignatureKind::EdDsa, "", pub));
  // The signature is genuine for zero bytes, but an empty package is refused all the same.
  EXPECT_FALSE(VerifyPackageSignature(empty, SignatureKind::EdDsa, key.SignBase64(""), pub));
  EXPECT_FALSE(
      VerifyPackageSignature((dir.path() / "missing").string(), SignatureKind::EdDsa, sig, pub));
  EXPECT_FALSE(VerifyPackageSignature(dir.path().string(), SignatureKind::EdDsa, sig, pub));
}

}  // namespace
}  // namespace sparkle
