// What the server sizes from the machine it is given: the CPUs it may use
// (affinity mask and cgroup CPU quotas), the threads it starts from them,
// the address space they take; and worker answers sent the moment each is
// done, in the order the requests came.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/web/fake_cgroup_tree.hpp"
#include "tests/web/http_test_support.hpp"
#include "tests/web/test_routes.hpp"
#include "web/cpus.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webtest::Client;
using webtest::Response;
using webtest::TestServer;

TEST(UsableCpus, TheAffinityMaskLoweredByTheTightestCpuQuotaAbove) {
  struct Case {
    const char* what;
    unsigned affinity;
    std::vector<webtest::CgroupFile> files;
    unsigned expected;
  };
  const std::vector<Case> cases = {
      {"no cgroup file at all", 6, {}, 6},
      {"v2, a quota of two CPUs on the process's own group",
       15,
       {{"proc-self-cgroup", "0::/system.slice/fiocco.service\n"},
        {"v2/system.slice/fiocco.service/cpu.max", "200000 100000\n"}},
       2},
      {"v2, a parent's quota is tighter, rounded up",
       15,
       {{"proc-self-cgroup", "0::/a/b\n"},
        {"v2/a/b/cpu.max", "max 100000\n"},
        {"v2/a/cpu.max", "150000 100000\n"}},
       2},
      {"v2, a quota above the mask",
       4,
       {{"proc-self-cgroup", "0::/a\n"}, {"v2/a/cpu.max", "800000 100000\n"}},
       4},
      {"v2, a tenth of a CPU is still one",
       8,
       {{"proc-self-cgroup", "0::/a\n"}, {"v2/a/cpu.max", "10000 100000\n"}},
       1},
      {"v2, no quota anywhere",
       3,
       {{"proc-self-cgroup", "0::/a\n"}, {"v2/a/cpu.max", "max 100000\n"}},
       3},
      {"v1, cpu among other controllers",
       15,
       {{"proc-self-cgroup", "4:memory:/m\n3:cpu,cpuacct:/user/fiocco\n1:name=systemd:/x\n"},
        {"v1-cpu/user/fiocco/cpu.cfs_quota_us", "300000\n"},
        {"v1-cpu/user/fiocco/cpu.cfs_period_us", "100000\n"},
        {"v1-cpu/cpu.cfs_quota_us", "-1\n"},
        {"v1-cpu/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1, no quota (-1)",
       5,
       {{"proc-self-cgroup", "3:cpu,cpuacct:/x\n"},
        {"v1-cpu/x/cpu.cfs_quota_us", "-1\n"},
        {"v1-cpu/x/cpu.cfs_period_us", "100000\n"}},
       5},
      {"the cpuacct controller alone is not the cpu one",
       5,
       {{"proc-self-cgroup", "3:cpuacct:/x\n"},
        {"v1-cpu/x/cpu.cfs_quota_us", "100000\n"},
        {"v1-cpu/x/cpu.cfs_period_us", "100000\n"}},
       5},
      {"an unreadable quota is none",
       7,
       {{"proc-self-cgroup", "0::/a\n"}, {"v2/a/cpu.max", "lots\n"}},
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const webtest::FakeCgroupTree tree(c.files);
    const web::CpuSources sources{tree.path("proc-self-cgroup"), tree.path("v2"),
                                  tree.path("v1-cpu"), c.affinity};
    EXPECT_EQ(web::usableCpus(sources), c.expected);
  }
}

// The CPUs of the calling thread's mask, as a list.
std::vector<int> maskedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

// Runs `body` on a thread of its own restricted to the first `n` CPUs of
// this one's mask, as taskset would restrict the process.
template <typename Body>
void onCpus(std::size_t n, Body body) {
  const std::vector<int> cpus = maskedCpus();
  ASSERT_GE(cpus.size(), n);
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    body();
  });
  t.join();
}

TEST(UsableCpus, CountsTheRealAffinityMask) {
  const web::CpuSources noCgroups{"/nonexistent/cgroup", "/nonexistent", "/nonexistent", 0};
  const std::size_t all = maskedCpus().size();
  EXPECT_EQ(web::usableCpus(noCgroups), all);
  for (std::size_t n : {std::size_t{1}, std::size_t{2}}) {
    if (n > all) continue;
    onCpus(n, [&] {
      EXPECT_EQ(web::affinityCpus(), n);
      EXPECT_EQ(web::usableCpus(noCgroups), n);
    });
  }
}

std::size_t threadsOfProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits up to 5 s until the process has `n` threads; the count then.
std::size_t waitForThreads(std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (threadsOfProcess() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  return threadsOfProcess();
}

// Restricted to one and to two CPUs, a server started with the default
// counts runs one network thread and one worker thread per CPU, and
// serves both kinds of request.
TEST(ServerThreads, FollowTheCpusTheProcessMayUse) {
  const web::Router router = webtest::testRouter();
  for (std::size_t cpus : {std::size_t{1}, std::size_t{2}}) {
    if (cpus > maskedCpus().size()) continue;
    SCOPED_TRACE(std::to_string(cpus) + " CPUs");
    onCpus(cpus, [&] {
      const std::size_t before = threadsOfProcess();
      auto server = std::make_unique<TestServer>(router);
      // The network threads start once the first one serves.
      EXPECT_EQ(waitForThreads(before + 2 * cpus), before + 2 * cpus);
      EXPECT_EQ(webtest::roundTrip(server->port(), webtest::get("/page")).status, 200);
      EXPECT_EQ(webtest::roundTrip(server->port(), webtest::get("/worker")).body, "worker");
      EXPECT_EQ(threadsOfProcess(), before + 2 * cpus);
    });
  }
}

// Under a descriptor limit of 64, whatever the CPUs, the server starts the
// network threads that leave room for connections (one here: each keeps
// four descriptors of its own), and serves. With one per CPU on a machine
// of many, the threads' own descriptors would take nearly all of them.
TEST(ServerThreads, FewerNetworkThreadsUnderALowDescriptorLimit) {
  const web::Router router = webtest::testRouter();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The server's own count: the affinity mask lowered by any CPU quota.
  const std::size_t cpus = web::usableCpus();
  if (cpus < 2) GTEST_SKIP() << "one usable CPU: one network thread whatever the limit";
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    const std::size_t before = threadsOfProcess();
    TestServer server(router);
    EXPECT_EQ(webtest::roundTrip(server.port(), webtest::get("/page")).status, 200);
    EXPECT_EQ(webtest::roundTrip(server.port(), webtest::get("/worker")).body, "worker");
    // One network thread, one worker per CPU.
    EXPECT_EQ(waitForThreads(before + 1 + cpus), before + 1 + cpus);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

std::size_t addressSpaceKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7));
  }
  return 0;
}

// 64 network threads, each serving a connection, and the workers: the
// address space they add stays far below what 8 MiB stacks (512 MiB for
// the network threads alone) or an allocator arena for each thread (64 MiB
// each) would take. Under AddressSanitizer its own allocator replaces the
// arenas, and the stacks alone are checked.
TEST(ServerAddressSpace, StaysSmallWithManyNetworkThreads) {
  const web::Router router = webtest::testRouter();
  const std::size_t before = addressSpaceKiB();
  TestServer server(router, webtest::onThreads(64));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 64; ++i) clients.push_back(std::make_unique<Client>(server.port()));
  for (auto& c : clients) ASSERT_TRUE(c->send(webtest::get("/page")));
  for (auto& c : clients) EXPECT_EQ(c->read().status, 200);
  for (auto& c : clients) ASSERT_TRUE(c->send(webtest::get("/worker")));
  for (auto& c : clients) EXPECT_EQ(c->read().body, "worker");
  const std::size_t grown = addressSpaceKiB() - before;
  EXPECT_LE(grown, std::size_t{96} << 10) << grown << " KiB";
}

// One worker. The first request's handler is still running when the second
// is queued behind it; the second may finish only once the first's answer
// has reached its client. An answer held until the work queued after it is
// done would never come: the test would fail by its clients' timeouts
// rather than pass.
TEST(WorkerAnswers, GoOutAsSoonAsEachIsDoneInTheOrderTheyCame) {
  const web::Router router = webtest::testRouter();
  TestServer server(router, webtest::onThreads(1, 1));
  webtest::resetSteps();

  Client first(server.port());
  ASSERT_TRUE(first.send(webtest::get("/step?wait=1")));
  Client second(server.port());
  ASSERT_TRUE(second.send(webtest::get("/step?wait=2")));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (webtest::stepsReadied() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(webtest::stepsReadied(), 2);
  // The one network thread answers this after it queued the second request:
  // both are on the worker's queue now, the first one first.
  EXPECT_EQ(webtest::roundTrip(server.port(), webtest::get("/page")).status, 200);

  webtest::advanceStep();  // the first finishes; the second waits
  const Response a = first.read();
  webtest::advanceStep();  // the second may finish
  const Response b = second.read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "step 1");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "step 2");
}

}  // namespace
