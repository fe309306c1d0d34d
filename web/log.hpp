#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace web {

// Receives whole log lines: the local "YYYY/MM/DD HH:MM:SS " prefix, the
// message and a line feed.
using LogSink = std::function<void(std::string_view line)>;

// The message as a dated line.
std::string logLine(std::string_view message);

// Writes the line to standard error in one write, so lines from several
// threads never interleave.
void logToStderr(std::string_view line);

}  // namespace web
