#include "web/cpus.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>

#include "web/cgroup.hpp"

namespace web {
namespace {

constexpr std::uint64_t kNoQuota = std::numeric_limits<std::uint64_t>::max();

// CPUs a quota of `quota` per `period` allows, rounded up: a quota of 1.5
// CPUs keeps two threads busy part of the time.
std::uint64_t cpusOfQuota(std::uint64_t quota, std::uint64_t period) {
  if (period == 0) return kNoQuota;
  return std::max<std::uint64_t>(1, quota / period + (quota % period != 0 ? 1 : 0));
}

// v2 cpu.max: "max PERIOD" or "QUOTA PERIOD", in microseconds.
std::uint64_t unifiedQuota(const std::string& dir) {
  const std::string text = firstLineOf(dir + "/cpu.max");
  const std::size_t space = text.find(' ');
  if (space == std::string::npos) return kNoQuota;
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  if (!parseCgroupNumber(std::string_view(text).substr(0, space), quota) ||
      !parseCgroupNumber(std::string_view(text).substr(space + 1), period)) {
    return kNoQuota;  // "max", or unreadable
  }
  return cpusOfQuota(quota, period);
}

// v1: cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us.
std::uint64_t v1Quota(const std::string& dir) {
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  if (!parseCgroupNumber(firstLineOf(dir + "/cpu.cfs_quota_us"), quota) ||
      !parseCgroupNumber(firstLineOf(dir + "/cpu.cfs_period_us"), period)) {
    return kNoQuota;
  }
  return cpusOfQuota(quota, period);
}

}  // namespace

unsigned affinityCpus() noexcept {
  // The mask may be larger than a cpu_set_t: grown until the system takes it.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const int failure = rc == 0 ? 0 : errno;
    CPU_FREE(set);
    if (rc == 0) return static_cast<unsigned>(std::max(1, count));
    if (failure != EINVAL) return 1;
  }
  return 1;
}

unsigned usableCpus(const CpuSources& sources) {
  std::uint64_t cpus = sources.affinity != 0 ? sources.affinity : affinityCpus();
  const CgroupTree tree{sources.procSelfCgroup, sources.cgroup2Root, sources.cgroup1Cpu, "cpu"};
  forEachBoundingCgroup(tree, [&cpus](const std::string& dir, bool v1) {
    cpus = std::min(cpus, v1 ? v1Quota(dir) : unifiedQuota(dir));
  });
  return static_cast<unsigned>(std::max<std::uint64_t>(1, cpus));
}

}  // namespace web
