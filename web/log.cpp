#include "web/log.hpp"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace web {
namespace {

// How long a stopping writer waits for an output that takes nothing.
constexpr int kStopPollMs = 200;

}  // namespace

std::string logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const int n =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
  line.append(message);
  line.push_back('\n');
  return line;
}

LogWriter::LogWriter(int fd, std::size_t queueLines)
    : fd_(fd), capacity_(queueLines), thread_([this] { run(); }) {}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LogWriter::write(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      ++droppedUnreported_;
      ++lost_;
      return;
    }
    queue_.emplace_back(line);
  }
  wake_.notify_one();
}

void LogWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !writing_; });
}

std::uint64_t LogWriter::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

void LogWriter::run() {
  // A reader that went away makes write() fail with EPIPE; the signal it
  // would raise stays blocked in this thread instead of ending the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::deque<std::string> batch;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and all written
    // Every line dropped so far came after every line now queued: the queue
    // was full when they came.
    batch.swap(queue_);
    const std::uint64_t dropped = droppedUnreported_;
    droppedUnreported_ = 0;
    writing_ = true;
    lock.unlock();
    std::uint64_t failed = 0;
    for (const std::string& line : batch) failed += writeOut(line) ? 0 : 1;
    if (dropped != 0) {
      const std::string notice = logLine("http: " + std::to_string(dropped) +
                                         " log lines dropped: standard error was not taking them");
      writeOut(notice);
    }
    batch.clear();
    lock.lock();
    lost_ += failed;
    writing_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

bool LogWriter::writeOut(std::string_view text) {
  while (!text.empty()) {
    // Waits while the output is full; a stopping writer gives up soon.
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, kStopPollMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      continue;
    }
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
    // At most PIPE_BUF at once: a pipe that polls writable takes that much
    // without blocking.
    const ssize_t n = ::write(fd_, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;  // EPIPE and the like: the output is gone
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// Never destroyed, so that threads still logging while the process exits
// find it; what is queued then is written out as the process exits.
LogWriter& stderrWriter() {
  static LogWriter* const writer = [] {
    auto* w = new LogWriter(STDERR_FILENO);
    std::atexit([] { stderrWriter().flush(std::chrono::milliseconds(kStopPollMs)); });
    return w;
  }();
  return *writer;
}

}  // namespace

void logToStderr(std::string_view line) { stderrWriter().write(line); }

}  // namespace web
