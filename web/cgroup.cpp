/*
 * Turns each line of the process's cgroup list into a walk from its own directory up to the
 * hierarchy's root, calling the visitor at every level. The visitor runs synchronously, deepest
 * directory first, and can read limit files there with firstLineOf and parse them with
 * parseCgroupNumber.
 */
#include "web/cgroup.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>

namespace web {
namespace {

// The cgroup at `path` under `root`, then each one above it up to the root.
void upwards(const std::string& root, std::string path,
             const std::function<void(const std::string& dir, bool v1)>& visit, bool v1) {
  while (true) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    visit(path == "/" || path.empty() ? root : root + path, v1);
    if (path.empty() || path == "/") break;
    const std::size_t slash = path.rfind('/');
    // Drops the last component but keeps the leading slash: "/a/b" becomes "/a", then "/", so
    // root/a/b, root/a and root are visited in turn.
    path.resize(slash == std::string::npos ? 0 : std::max<std::size_t>(slash, 1));
  }
}

bool namesController(std::string_view controllers, std::string_view name) {
  while (!controllers.empty()) {
    const std::size_t comma = controllers.find(',');
    // Whole names are compared, so "cpu" does not match "cpuset" in "cpuset,cpu".
    if (controllers.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string firstLineOf(const std::string& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) return {};
  return text;
}

bool parseCgroupNumber(std::string_view text, std::uint64_t& value) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring the parse to reach the end rejects "12x", though value is then already 12: use it
  // only on true. A number too large for 64 bits fails through ec.
  return ec == std::errc() && end == text.data() + text.size();
}

void forEachBoundingCgroup(const CgroupTree& tree,
                           const std::function<void(const std::string& dir, bool v1)>& visit) {
  // Lines "hierarchy-id:controllers:path"; v2's is "0::path".
  std::ifstream in(tree.procSelfCgroup);
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view id = std::string_view(line).substr(0, first);
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    // Everything after the second colon, so a path may itself contain colons.
    const std::string path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      upwards(tree.unifiedRoot, path, visit, false);
    } else if (!tree.v1Controller.empty() && namesController(controllers, tree.v1Controller)) {
      upwards(tree.v1Root, path, visit, true);
    }
  }
}

}  // namespace web
