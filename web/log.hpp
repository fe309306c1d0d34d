#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "web/limits.hpp"

namespace web {

// Receives whole log lines: the local "YYYY/MM/DD HH:MM:SS " prefix, the
// message and a line feed. May be called from any thread.
using LogSink = std::function<void(std::string_view line)>;

// The message as a dated line.
std::string logLine(std::string_view message);

// A dated line built in place and cut to its capacity, for reporting a
// failure (running out of memory among them) without allocating.
class FixedLogLine {
 public:
  FixedLogLine() noexcept;
  FixedLogLine& operator<<(std::string_view text) noexcept;
  FixedLogLine& operator<<(std::uint64_t n) noexcept;
  // The line, ended by a line feed.
  std::string_view line() noexcept;

 private:
  std::array<char, kFixedLogLineSize> text_;
  std::size_t size_ = 0;  // without the line feed, always kept room for
};

// Writes log lines to a descriptor from a thread of its own, in the order
// they came, so that an output that is slow, full or gone costs lines and
// never holds up or ends the server. Lines that find the queue full are
// dropped and counted, and a line saying how many follows once the output
// takes lines again.
class LogWriter {
 public:
  explicit LogWriter(int fd, std::size_t queueLines = kLogQueueLines);
  // Writes what is queued while the output takes it, then stops.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues the line; never waits for the output. A line that cannot be
  // queued, for lack of room or of memory, is dropped and counted.
  void write(std::string_view line) noexcept;
  // Waits until every queued line is written or lost, or `timeout` passes.
  void flush(std::chrono::milliseconds timeout);
  // Lines dropped because the queue was full, or lost because the output
  // failed, since the start.
  std::uint64_t lost() const;

 private:
  void run();
  // Writes all of `text` unless the output fails or, once stopping, stays
  // full; false then.
  bool writeOut(std::string_view text);

  const int fd_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::uint64_t droppedUnreported_ = 0;
  std::uint64_t lost_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Standard error as a LogSink, through one LogWriter for the process.
void logToStderr(std::string_view line);
// logToStderr, its writer made now rather than at the first line, which may
// come when memory has run out.
LogSink stderrLog();

}  // namespace web
