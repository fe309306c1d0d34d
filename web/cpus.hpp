#pragma once

// How many CPUs the process may use: the one count behind everything the
// server sizes per core (network threads, worker threads, the worker
// backlog's bound, the allocator's arenas).

#include <string>

namespace web {

// Where the count is read from; tests point these at a fake tree and mask.
struct CpuSources {
  std::string procSelfCgroup = "/proc/self/cgroup";
  std::string cgroup2Root = "/sys/fs/cgroup";     // the unified hierarchy
  std::string cgroup1Cpu = "/sys/fs/cgroup/cpu";  // the v1 cpu controller
  // CPUs in the affinity mask; 0: the calling thread's, asked of the system.
  unsigned affinity = 0;
};

// The CPUs in the affinity mask (sched_getaffinity: taskset, a cpuset,
// systemd's AllowedCPUs=), lowered by the CPU quota of the process's cgroup
// and of those above it (v2 cpu.max, v1 cpu.cfs_quota_us over
// cpu.cfs_period_us: systemd's CPUQuota=, a container's CPU limit), rounded
// up; at least 1.
unsigned usableCpus(const CpuSources& sources = {});

// The CPUs in the calling thread's affinity mask; 1 if it cannot be read.
unsigned affinityCpus() noexcept;

}  // namespace web
