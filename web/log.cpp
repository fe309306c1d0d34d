#include "web/log.hpp"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <span>

namespace web {
namespace {

// How long a stopping writer waits for an output that takes nothing.
constexpr int kStopPollMs = 200;

// "YYYY/MM/DD HH:MM:SS " in local time; its length.
std::size_t writeStamp(std::span<char, 32> out) noexcept {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int n =
      std::snprintf(out.data(), out.size(), "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return n > 0 ? std::min(static_cast<std::size_t>(n), out.size() - 1) : 0;
}

}  // namespace

std::string logLine(std::string_view message) {
  std::array<char, 32> stamp;
  std::string line(stamp.data(), writeStamp(stamp));
  line.append(message);
  line.push_back('\n');
  return line;
}

FixedLogLine::FixedLogLine() noexcept {
  std::array<char, 32> stamp;
  size_ = writeStamp(stamp);
  std::memcpy(text_.data(), stamp.data(), size_);
}

FixedLogLine& FixedLogLine::operator<<(std::string_view text) noexcept {
  const std::size_t n = std::min(text.size(), text_.size() - 1 - size_);
  if (n == 0) return *this;  // text.data() may then be null
  std::memcpy(text_.data() + size_, text.data(), n);
  size_ += n;
  return *this;
}

FixedLogLine& FixedLogLine::operator<<(std::uint64_t n) noexcept {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr;
  return *this << std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

std::string_view FixedLogLine::line() noexcept {
  text_[size_] = '\n';
  return {text_.data(), size_ + 1};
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

void LogWriter::write(std::string_view line) noexcept {
  {
    std::lock_guard lock(mutex_);
    bool queued = false;
    if (queue_.size() < capacity_) {
      try {
        queue_.emplace_back(line);
        queued = true;
      } catch (const std::bad_alloc&) {
        // Out of memory: dropped and counted like a line that finds the
        // queue full, and reported with them.
      }
    }
    if (!queued) {
      ++droppedUnreported_;
      ++lost_;
      return;
    }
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
      // Built in place: lines may have been dropped for lack of memory.
      FixedLogLine notice;
      notice << "http: " << dropped
             << " log lines dropped: standard error was not taking them, or memory ran out";
      writeOut(notice.line());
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

LogSink stderrLog() {
  stderrWriter();
  return logToStderr;
}

}  // namespace web
