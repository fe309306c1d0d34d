#pragma once

// Where the process sits in its cgroups, read from /proc/self/cgroup: the
// one lookup behind every limit the server takes from them (memory, CPUs).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace web {

// Where a cgroup limit is looked for; tests point these at a fake tree.
struct CgroupTree {
  std::string procSelfCgroup = "/proc/self/cgroup";
  std::string unifiedRoot = "/sys/fs/cgroup";  // the v2 hierarchy's mount
  std::string v1Root;                          // the v1 controller's mount
  std::string v1Controller;                    // its name in /proc/self/cgroup
};

// Calls `visit` with the directory of each cgroup that bounds the process:
// its own and every one above it, in the unified hierarchy (v1 false) and in
// the v1 hierarchy that names `tree.v1Controller` (v1 true). A missing or
// unreadable /proc/self/cgroup visits nothing.
void forEachBoundingCgroup(const CgroupTree& tree,
                           const std::function<void(const std::string& dir, bool v1)>& visit);

// A cgroup file's first line, or "" when it cannot be read.
std::string firstLineOf(const std::string& file);

// A whole number alone in `text` (trailing blanks aside), as cgroup files
// hold them; false for "max", "-1" or anything else.
bool parseCgroupNumber(std::string_view text, std::uint64_t& value);

}  // namespace web
