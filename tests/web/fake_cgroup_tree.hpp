#pragma once

// A process's cgroup paths (/proc/self/cgroup) and the cgroup file systems
// they point into, laid out under a temporary directory, for the readers of
// cgroup limits (CPU quotas, memory limits) to be tried on.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace webtest {

// A file of the tree: where it is under the root, and what it says.
struct CgroupFile {
  const char* path;
  const char* text;
};

class FakeCgroupTree {
 public:
  explicit FakeCgroupTree(const std::vector<CgroupFile>& files = {}) {
    char pattern[] = "/tmp/fiocco-cgroup-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const CgroupFile& f : files) write(f.path, f.text);
  }
  ~FakeCgroupTree() { std::filesystem::remove_all(root_); }
  FakeCgroupTree(const FakeCgroupTree&) = delete;
  FakeCgroupTree& operator=(const FakeCgroupTree&) = delete;

  void write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  // Where `relative` is in the tree, to hand to a reader as its source.
  std::string path(const std::string& relative) const { return (root_ / relative).string(); }

 private:
  std::filesystem::path root_;
};

}  // namespace webtest
