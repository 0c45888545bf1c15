// AvahiMDNSService against real avahi-daemons. Runs inside simulated host h1 of a two-host LAN
// (tests/harness/run_in_lan.sh); peers are announced from h2 with avahi-publish.

#include "linux/os_access_linux/avahi_mdns_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

extern char** environ;

namespace zelko {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

constexpr auto kAnswerWait = 8s;

// The program that reaches the other hosts, or null outside the simulated LAN; the fixture skips
// the tests then, before a null could become a std::string.
const char* Lan() { return std::getenv("ZELKO_LAN"); }

// Runs a command inside another simulated host; the returned object ends it.
class RemoteProcess {
 public:
  RemoteProcess(const std::string& host, std::vector<std::string> command,
                const std::string& output = "/dev/null") {
    std::vector<std::string> args = {Lan(), "exec", host, "--"};
    args.insert(args.end(), command.begin(), command.end());
    // argv points into the strings of `args`, so `args` must not change from here until the spawn
    // has returned.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawn reports failure by its return value and may leave the pid unspecified; 0 makes
    // the destructor do nothing.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Ends the command and reaps it, so leaving the scope blocks until the process started here is
  // gone.
  ~RemoteProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  RemoteProcess(const RemoteProcess&) = delete;
  RemoteProcess& operator=(const RemoteProcess&) = delete;

 private:
  pid_t pid_ = 0;
};

// Announces an instance from h2 for as long as the returned object lives, so the result must be
// kept in a variable. Returning it needs no copy, because C++17 builds it in place.
RemoteProcess Publish(const std::string& name, std::vector<std::string> txt = {}) {
  std::vector<std::string> command = {"avahi-publish", "-s", name, "_grpc._tcp", "59966"};
  command.insert(command.end(), txt.begin(), txt.end());
  return RemoteProcess("h2", command);
}

// Gives what the command wrote to stdout. A failed popen gives an empty string and the exit status
// is dropped, so the text is all there is to check.
std::string RunInRoot(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

std::string HostIp(const std::string& host) {
  std::string ip = RunInRoot(std::string(Lan()) + " ip " + host);
  while (!ip.empty() && (ip.back() == '\n' || ip.back() == ' ')) ip.pop_back();
  return ip;
}

// avahi's own browser running on h2 for the whole test: what the rest of the LAN sees.
class H2Browser {
 public:
  H2Browser()
      : path_(std::string(std::getenv("ZELKO_LAN_DIR")) + "/h2-browse." + std::to_string(getpid())),
        process_("h2", {"avahi-browse", "--parsable", "--resolve", "--no-db-lookup", "_grpc._tcp"},
                 path_) {}
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits for a line starting with `event` ("+" new, "-" removed, "=" resolved) that contains
  // `text`.
  bool WaitFor(const std::string& event, const std::string& text,
               std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The loop looks once before it checks the time, so a timeout of 0ms is a single look at what
    // is already there.
    do {
      std::istringstream lines(Text());
      for (std::string line; std::getline(lines, line);) {
        // The event must open the line, while `text` may stand anywhere in it. Separators around a
        // name, as in ";zelko-t4;", keep it from matching zelko-t40.
        if (line.rfind(event + ";", 0) == 0 && line.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

 private:
  // Declared before process_, because the constructor hands path_ to it and members are built in
  // this order.
  std::string path_;
  RemoteProcess process_;
};

// Collects results that the adapter's callbacks deliver, possibly on another thread, while the
// test waits for them; the mutex covers both sides.
template <class T>
class Recorder {
 public:
  void Add(const T& item) {
    std::lock_guard lock(mutex_);
    items_.push_back(item);
    changed_.notify_all();
  }
  // The predicate is tried before any waiting, so items that came earlier count. It runs with the
  // mutex held and gets the list as its argument; calling Items() in it would deadlock.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(items_); });
  }
  std::vector<T> Items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

bool HasInstance(const std::vector<mDNSFoundService>& found, const std::string& instance) {
  for (const auto& f : found) {
    if (f.instance_name == instance) return true;
  }
  return false;
}

class AvahiMDNSServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Lan() == nullptr || std::getenv("ZELKO_LAN_DIR") == nullptr) {
      // A skip in SetUp keeps the test body from running, so the bodies can use both variables
      // unchecked.
      GTEST_SKIP() << "needs a simulated LAN: run through tests/harness/run_in_lan.sh";
    }
  }
  LogCapture log;
};

TEST_F(AvahiMDNSServiceTest, AnnouncesCompletesOnceAndWithdraws) {
  H2Browser h2;
  AvahiMDNSService adapter;
  Recorder<mDNSRegisteredService> registered;
  const std::int32_t id = adapter.RegisterService(
      "zelko-t1", "grpc", "tcp", 59966, true, {{"group", "ab.cd"}, {"k", "v"}},
      [&](const mDNSRegisteredService& s) { registered.Add(s); });
  // An accepted registration gets an id of at least 4097; 0 stands for a refusal and, further
  // down, for a withdrawal.
  ASSERT_GE(id, 4097);
  ASSERT_TRUE(registered.WaitFor([](auto& v) { return !v.empty(); }, kAnswerWait));
  EXPECT_EQ(registered.Items()[0].request_id, id);
  EXPECT_EQ(registered.Items()[0].instance_name, "zelko-t1._grpc._tcp.local");
  EXPECT_TRUE(log.Contains("mDNS: register service zelko-t1._grpc._tcp.local, result 0"));
  // avahi-browse prints TXT strings last first: this is the record group=ab.cd, k=v, the
  // same order avahi-publish gives its arguments.
  EXPECT_TRUE(h2.WaitFor("=", ";zelko-t1;_grpc._tcp;local;h1.local;", kAnswerWait)) << h2.Text();
  // Looks without waiting, because the wait above already saw the service resolved.
  EXPECT_TRUE(h2.WaitFor("=", ";59966;\"k=v\" \"group=ab.cd\"", 0ms)) << h2.Text();

  // Announcing the same name again replaces the announcement (the daemon would refuse a
  // second one as a local collision).
  const std::int32_t again =
      adapter.RegisterService("zelko-t1", "grpc", "tcp", 59966, true, {{"group", "ef.gh"}},
                              [&](const mDNSRegisteredService& s) { registered.Add(s); });
  ASSERT_NE(again, 0);
  ASSERT_TRUE(registered.WaitFor([](auto& v) { return v.size() == 2; }, kAnswerWait));
  EXPECT_EQ(registered.Items()[1].request_id, again);

  // With false as the fifth argument the call withdraws the name. It returns 0 and reports no
  // completion, so the count is still two at the end.
  EXPECT_EQ(adapter.RegisterService("zelko-t1", "grpc", "tcp", 59966, false, {}, {}), 0);
  EXPECT_TRUE(log.Contains("mDNS: deregister service zelko-t1._grpc._tcp.local, result 0"));
  EXPECT_TRUE(h2.WaitFor("-", ";zelko-t1;", kAnswerWait)) << h2.Text();
  EXPECT_EQ(registered.Items().size(), 2u);
}

TEST_F(AvahiMDNSServiceTest, RefusedAndCancelledRegistrationsAnnounceNothing) {
  H2Browser h2;
  AvahiMDNSService adapter;
  Recorder<mDNSRegisteredService> registered;
  auto record = [&](const mDNSRegisteredService& s) { registered.Add(s); };
  // An empty property value makes the whole registration fail at once with 0, and h2 must never
  // see the name.
  EXPECT_EQ(
      adapter.RegisterService("zelko-t2", "grpc", "tcp", 59966, true, {{"group", ""}}, record), 0);
  EXPECT_TRUE(log.Contains("[error] mDNS: invalid property pair group:"));

  const std::int32_t id =
      adapter.RegisterService("zelko-t3", "grpc", "tcp", 59966, true, {{"group", "x"}}, record);
  ASSERT_NE(id, 0);
  // The cancel follows at once, while the request may still be in progress; neither the callback
  // nor h2 may hear of zelko-t3.
  adapter.CancelRequest(id);
  // A control announcement made after the cancelled one shows that h2 was listening.
  ASSERT_NE(
      adapter.RegisterService("zelko-t4", "grpc", "tcp", 59966, true, {{"group", "x"}}, record), 0);
  EXPECT_TRUE(h2.WaitFor("+", ";zelko-t4;", kAnswerWait)) << h2.Text();
  EXPECT_TRUE(registered.WaitFor([](auto& v) { return !v.empty(); }, kAnswerWait));
  // Time for a stray completion of zelko-t3 to arrive; without it the count of one would prove
  // little.
  std::this_thread::sleep_for(300ms);
  const auto completions = registered.Items();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].instance_name, "zelko-t4._grpc._tcp.local");
  EXPECT_EQ(h2.Text().find(";zelko-t2;"), std::string::npos);
  EXPECT_EQ(h2.Text().find(";zelko-t3;"), std::string::npos);
}

TEST_F(AvahiMDNSServiceTest, BrowseFiltersParsesAndFallsSilentAfterCancel) {
  AvahiMDNSService adapter;
  // This computer's own announcement must never come back as an answer.
  ASSERT_NE(adapter.RegisterService("zelko-0wn", "grpc", "tcp", 59966, true, {{"group", "x"}},
                                    [](const mDNSRegisteredService&) {}),
            0);
  // "ZELKO-77" matches the prefix "zelko-" although the case differs. Of its four strings, "flag"
  // has no equals sign and is dropped, the two groups are both kept in order, and "x=" becomes x
  // with an empty value.
  RemoteProcess peer = Publish("ZELKO-77", {"group=a", "flag", "group=b", "x="});
  RemoteProcess stranger = Publish("zelk-9");

  Recorder<mDNSFoundService> found;
  const std::int32_t id = adapter.StartDiscover("zelko-", "grpc", "tcp",
                                                [&](const mDNSFoundService& s) { found.Add(s); });
  ASSERT_NE(id, 0);
  EXPECT_TRUE(log.Contains("mDNS: browser service _grpc._tcp.local, result 0"));
  ASSERT_TRUE(found.WaitFor([](auto& v) { return HasInstance(v, "ZELKO-77._grpc._tcp.local"); },
                            kAnswerWait));

  const mDNSFoundService answer = found.Items()[0];
  EXPECT_EQ(answer.request_id, id);
  EXPECT_EQ(answer.host_name, "h2.local");
  EXPECT_EQ(answer.port, 59966);
  const mDNSProperties expected = {{"group", "a"}, {"group", "b"}, {"x", ""}};
  EXPECT_EQ(answer.properties, expected);

  // Give the other two announcements time to arrive before judging them.
  std::this_thread::sleep_for(1s);
  // The warning proves that zelk-9 was seen, so its absence from `found` is filtering and not a
  // late arrival.
  EXPECT_TRUE(log.Contains(
      "[warning] mDNS: found service \"zelk-9._grpc._tcp.local\" but unmatch the required prefix"));
  EXPECT_FALSE(HasInstance(found.Items(), "zelko-0wn._grpc._tcp.local"));
  EXPECT_EQ(found.Items().size(), 1u);

  // A second browse, left running, shows when the late announcement has arrived.
  Recorder<mDNSFoundService> control;
  ASSERT_NE(adapter.StartDiscover("zelko-", "grpc", "tcp",
                                  [&](const mDNSFoundService& s) { control.Add(s); }),
            0);
  // Cancelled before the late peer is announced: from here only `control` may hear of new peers.
  adapter.CancelRequest(id);
  RemoteProcess late = Publish("zelko-78");
  ASSERT_TRUE(control.WaitFor([](auto& v) { return HasInstance(v, "zelko-78._grpc._tcp.local"); },
                              kAnswerWait));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(HasInstance(found.Items(), "zelko-78._grpc._tcp.local"));
}

TEST_F(AvahiMDNSServiceTest, ResolvesHostsToUsableAddresses) {
  AvahiMDNSService adapter;
  const std::string h2 = HostIp("h2");
  ASSERT_FALSE(h2.empty());
  // A name and a plain address go through the same call, and either must give exactly one address,
  // in the same form.
  EXPECT_EQ(adapter.ResolveHost("h2.local"), std::vector<std::string>{h2});
  EXPECT_EQ(adapter.ResolveHost(h2), std::vector<std::string>{h2});
  EXPECT_TRUE(adapter.ResolveHost("nobody.local").empty());
  EXPECT_TRUE(adapter.ResolveHost("192.0.2.7").empty());  // no route from this host
  EXPECT_TRUE(
      log.Contains("[warning] mDNS: found ip \"192.0.2.7\" for \"192.0.2.7\", but not compatible"));
}

}  // namespace
}  // namespace zelko
