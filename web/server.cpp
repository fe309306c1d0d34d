#include "web/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/allocation.hpp"
#include "web/asio_names.hpp"
#include "web/connection.hpp"
#include "web/cpus.hpp"
#include "web/sized_thread.hpp"

namespace web {
namespace {

using namespace std::chrono_literals;

// New connections a listener takes in one turn of its event loop.
// A burst is taken quickly, yet the open connections are served in between.
// On one CPU, with bursts of 1,000 new connections every half second, the
// open connections' p99 was 8.1 and 12.8 ms (two runs) against 44 and 49 ms
// when every waiting connection was taken at once (bursts of 3,000: 22
// against 64 ms; on four CPUs, 15 against 27 ms); taking one a turn, the
// bursts' own p99 was 493 and 500 ms rather than 57 and 64; 16 a turn came
// out as 64 with bursts of 1,000, and left bursts of 3,000 a later p99 (187
// against 149 ms) (bench/load/ab.py --burst, medians of four rounds).
constexpr std::size_t kAcceptBatch = 64;

// Accept failures that pass by themselves: out of descriptors, buffers or
// memory, or a connection that went away before it was taken.
bool isTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool outOfDescriptors(const error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

bool connectionWaiting(tcp::acceptor& acceptor) {
  pollfd p{acceptor.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The listening socket's one back-off, shared by the network threads'
// accept loops. The first accept to fail once no back-off runs doubles the
// delay (5 ms up to 1 s) and is the one logged; a loop whose accept fails
// while that back-off runs waits out the rest of it without a line. So the
// log reads as one accept loop's would, however many threads share the
// socket, rather than a sequence for each of them.
class AcceptBackOff {
 public:
  struct Step {
    std::chrono::steady_clock::duration wait;
    std::chrono::milliseconds delay;  // to log; zero when this step is not logged
  };

  Step failed() noexcept {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (now < until_) return {until_ - now, 0ms};
    delay_ = delay_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay_ * 2, 1s);
    until_ = now + delay_;
    running_.store(true, std::memory_order_relaxed);
    return {delay_, delay_};
  }

  // Called for every connection taken, so a flag read alone while none ran.
  void succeeded() noexcept {
    if (!running_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    delay_ = 0ms;
    until_ = {};
    running_.store(false, std::memory_order_relaxed);
  }

 private:
  std::mutex mutex_;
  std::chrono::milliseconds delay_{0};
  std::chrono::steady_clock::time_point until_{};
  std::atomic<bool> running_{false};
};

std::string formatEndpoint(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Runs a context until it is stopped. An exception thrown by a completion
// handler (say, out of memory) costs the operation it came from, not the
// thread: running resumes.
void runContext(asio::io_context& context, const LogSink& log) {
  while (true) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      log((FixedLogLine() << "http: network thread: " << e.what()).line());
    } catch (...) {
      log((FixedLogLine() << "http: network thread: not a standard exception").line());
    }
  }
}

// A thread's share of the descriptors, less those kept for the rest.
std::size_t connectionsPerThread(std::size_t threads) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const std::size_t n = limit.rlim_cur;
  return n > kSpareDescriptors ? std::max<std::size_t>(1, (n - kSpareDescriptors) / threads) : 1;
}

// The network threads that the descriptor limit can feed, at most one per
// CPU: under `ulimit -n 64` on 15 CPUs, 15 threads would hold nearly every
// descriptor themselves and no connection could be taken.
unsigned networkThreadsFor(unsigned cpus) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return cpus;
  const std::size_t n = limit.rlim_cur;
  const std::size_t room = n > kSpareDescriptors ? n - kSpareDescriptors : 0;
  const std::size_t fed = room / (kNetworkThreadDescriptors + kLeastConnectionsPerThread);
  return static_cast<unsigned>(std::clamp<std::size_t>(fed, 1, cpus));
}

// The handlers that may compute for a while, run by threads of their own in
// the order they came. Each is a plain handler posted to the pool: the
// connection's coroutine is resumed from it on its own thread, never by a
// second trip through this queue behind the work queued meanwhile.
class WorkerPool {
 public:
  WorkerPool(unsigned threads, const LogSink& log)
      : context_(static_cast<int>(threads)), guard_(asio::make_work_guard(context_)) {
    try {
      for (unsigned i = 0; i < threads; ++i) {
        threads_.push_back(std::make_unique<SizedThread>(
            kWorkerThreadStack, [this, &log] { runContext(context_, log); }));
      }
    } catch (...) {
      join();  // the threads already started end, having no work
      throw;
    }
  }
  ~WorkerPool() { join(); }

  asio::io_context& context() noexcept { return context_; }
  unsigned size() const noexcept { return static_cast<unsigned>(threads_.size()); }

  // Waits for the work under way and queued, then ends the threads.
  void join() noexcept {
    guard_.reset();
    for (auto& t : threads_) t->join();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::unique_ptr<SizedThread>> threads_;
};

// A thread's share of `total`, at least kLeastCachedPerThread.
std::size_t cachedPerThread(std::size_t total, unsigned threads) {
  return std::max(kLeastCachedPerThread, total / std::max(1u, threads));
}

// Every connection holds a descriptor: allow as many as the system lets us.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the old limit still works
  }
}

}  // namespace

// ---------------------------------------------------------------------------

struct Server::State {
  State(const Router& router, ServerOptions options)
      : cpus(usableCpus()),
        budget(options.memoryBudget != 0 ? options.memoryBudget
                                         : memoryBudgetFor(processMemoryLimit())),
        log(options.log ? std::move(options.log) : stderrLog()),
        workers(options.workerThreads != 0 ? options.workerThreads : cpus, log),
        backlog(options.workerBacklog, workers.size()),
        shared{router, log,    workers.context(), options.headTimeout, options.bodyTimeout,
               budget, backlog},
        maxConnections(options.maxConnectionsPerThread) {
    const unsigned n =
        options.networkThreads != 0 ? options.networkThreads : networkThreadsFor(cpus);
    // What the network threads keep between requests is shared out of one
    // total, so that it does not grow with their number.
    const std::size_t parked = options.parkedRunners.value_or(cachedPerThread(kParkedRunners, n));
    const std::size_t spares = cachedPerThread(kMaxSpareExchanges, n);
    firstSteps = cachedPerThread(kSpareFirstSteps, n);
    const std::size_t release = std::max(kLeastReleaseAfterClosed, kReleaseAfterClosed / n);
    for (unsigned i = 0; i < n; ++i) {
      // One thread per context, and only that thread touches its sockets.
      // Their I/O is still locked: without the locks (Boost.Asio's
      // UNSAFE_IO hint) /pippo took 1.1% fewer instructions per answer
      // and /natale 0.7% (bench/load/answer_instructions.py), too little to
      // give up the safety for.
      threadConnections.push_back(std::make_unique<ThreadConnections>(parked, spares, release));
      contexts.push_back(std::make_unique<asio::io_context>(1));
      acceptors.emplace_back(*contexts.back());
    }
  }

  ~State() {
    stopAll();
    for (auto& t : threads) t->join();
    workers.join();
    for (auto& t : threadConnections) t->endParkedRunners();
    // The contexts' connections, destroyed next, give their memory back and
    // must not wake waiters on contexts already gone.
    budget.shutdown();
  }

  void stopAll() {
    for (auto& c : contexts) c->stop();
  }

  awaitable<void> acceptLoop(std::size_t thread);
  void spread(std::size_t thread, tcp::socket socket);
  void serve(std::size_t thread, tcp::socket socket);
  bool reclaimDescriptor(std::size_t thread);
  void logAcceptError(std::string_view reason, std::chrono::milliseconds delay) noexcept;

  const unsigned cpus;  // that the process may use, found once
  MemoryBudget budget;  // outlives the connections, which give back to it
  LogSink log;
  // One per context, outliving the connections still open when their
  // context is destroyed.
  std::vector<std::unique_ptr<ThreadConnections>> threadConnections;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // One per context, all the same listening socket: each thread accepts
  // the connections it takes first.
  std::vector<tcp::acceptor> acceptors;
  WorkerPool workers;
  WorkerBacklog backlog;
  ConnectionContext shared;
  std::vector<std::unique_ptr<SizedThread>> threads;
  std::string address;
  std::uint16_t port = 0;
  std::mutex mutex;
  std::string failure;
  std::size_t maxConnections;  // a thread's, before its idle ones are closed
  std::size_t firstSteps;      // freed first steps a thread keeps (web/allocation.hpp)
  AcceptBackOff acceptBackOff;
};

awaitable<void> Server::State::acceptLoop(std::size_t thread) {
  tcp::acceptor& acceptor = acceptors[thread];
  asio::steady_timer timer(acceptor.get_executor());
  AcceptBackOff::Step backOff{};  // of this loop's last failed accept
  // accept() takes a connection that is waiting and never waits itself;
  // waiting is left to the event loop.
  // A connection reset before it is taken is reported, not waited past.
  error_code ec;
  acceptor.set_option(asio::socket_base::enable_connection_aborted(true), ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    std::lock_guard lock(mutex);
    failure = "the listener on " + address + " broke: " + ec.message();
    stopAll();
    co_return;
  }
  std::size_t taken = 0;
  while (true) {
    // Whatever fails, running out of memory included, is logged and waited
    // out; only a listener that is broken ends the loop, and the server.
    bool failed = false;
    try {
      tcp::socket socket(acceptor.get_executor());
      acceptor.accept(socket, ec);
      // Gone before it was taken, or a signal: the next one.
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      // Out of descriptors, accept() fails before it looks for a connection:
      // with none waiting, nothing is lost yet.
      if (ec == asio::error::would_block || ec == asio::error::try_again ||
          (outOfDescriptors(ec) && !connectionWaiting(acceptor))) {
        taken = 0;
        auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
        if (waited == asio::error::operation_aborted) co_return;
        continue;  // any other failure shows in the next accept
      }
      if (ec && outOfDescriptors(ec) && reclaimDescriptor(thread)) continue;
      if (ec && !isTemporaryAcceptError(ec)) {
        {
          std::lock_guard lock(mutex);
          failure = "the listener on " + address + " broke: " + ec.message();
        }
        stopAll();
        co_return;
      }
      if (ec) {
        backOff = acceptBackOff.failed();
        std::array<char, 128> reason;
        if (backOff.delay != 0ms)
          logAcceptError(ec.message(reason.data(), reason.size()), backOff.delay);
        failed = true;
      } else {
        acceptBackOff.succeeded();
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);  // answers go out whole, no Nagle wait
        spread(thread, std::move(socket));
        // A burst of new connections is taken a batch per turn of the event
        // loop: quickly, yet with the open connections served in between.
        if (++taken == kAcceptBatch) {
          taken = 0;
          co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
        }
      }
    } catch (const std::exception& e) {
      backOff = acceptBackOff.failed();
      if (backOff.delay != 0ms) logAcceptError(e.what(), backOff.delay);
      failed = true;
    }
    if (!failed) continue;
    try {
      timer.expires_after(backOff.wait);
      co_await timer.async_wait(kTuple);
    } catch (const std::exception&) {
      // No memory even to wait with (logged above): the thread waits.
      std::this_thread::sleep_for(backOff.wait);
    }
  }
}

// Out of descriptors: the thread's oldest idle connection is closed to make
// room; a thread with none asks the others to close one each, and backs off.
bool Server::State::reclaimDescriptor(std::size_t thread) {
  if (threadConnections[thread]->idle.closeOldest()) return true;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i != thread)
      asio::post(*contexts[i], [&idle = threadConnections[i]->idle] { idle.closeOldest(); });
  }
  return false;
}

// Built without allocating: the error may be the lack of memory.
void Server::State::logAcceptError(std::string_view reason,
                                   std::chrono::milliseconds delay) noexcept {
  FixedLogLine line;
  line << "http: Accept error: accept tcp " << address << ": " << reason << "; retrying in ";
  if (delay >= 1s && delay.count() % 1000 == 0) {
    line << static_cast<std::uint64_t>(delay.count() / 1000) << "s";
  } else {
    line << static_cast<std::uint64_t>(delay.count()) << "ms";
  }
  shared.log(line.line());
}

// Serves a connection accepted by `thread` there, unless another network
// thread serves at least two fewer: the threads share one listening socket,
// and whichever wakes first would otherwise take a whole burst of new
// connections (64 at once from a load generator) while the others idle.
// The connection then goes to the other thread's loop as a bare descriptor.
// With wrk -t2 -c64 and every connection kept where it was accepted, the
// snowflake on four CPUs went at 67k to 162k req/s over eight rounds,
// rather than 205k to 210k, its p99 up to 1.39 ms rather than 0.47; /pippo
// on two CPUs at 153k to 249k rather than 265k to 275k. It costs where
// threads outnumber what the load keeps busy: on 15 CPUs /pippo went at
// 154k to 167k req/s spread, 178k to 253k not (bench/load/ab.py).
void Server::State::spread(std::size_t thread, tcp::socket socket) {
  std::size_t target = thread;
  std::size_t least = threadConnections[thread]->count.open();
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (const std::size_t n = threadConnections[i]->count.open(); n + 1 < least) {
      target = i;
      least = n + 1;
    }
  }
  threadConnections[target]->count.handedOver();
  if (target == thread) {
    serve(thread, std::move(socket));
    return;
  }
  // Closes a descriptor that no thread took up (the server stopped first).
  struct Descriptor {
    int fd;
    explicit Descriptor(int d) : fd(d) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  };
  error_code ec;
  Descriptor fd(socket.release(ec));
  if (ec) {
    threadConnections[target]->count.notStarted();
    return;
  }
  asio::post(*contexts[target], [this, target, fd = std::move(fd)]() mutable {
    tcp::socket moved(*contexts[target]);
    error_code failed;
    // Only read, written and shut down: the family does not matter.
    moved.assign(tcp::v6(), fd.fd, failed);
    if (failed) {
      threadConnections[target]->count.notStarted();
      return;
    }
    fd.fd = -1;
    serve(target, std::move(moved));
  });
}

// On `thread`, which counts the connection already (spread). Near the
// descriptor limit, its oldest idle connection makes room.
void Server::State::serve(std::size_t thread, tcp::socket socket) {
  ThreadConnections& connections = *threadConnections[thread];
  if (connections.count.open() > maxConnections) connections.idle.closeOldest();
  serveConnection(std::move(socket), shared, connections);
}

Server::Server(const Router& router, ServerOptions options)
    : state_((boundMallocArenas(), std::make_unique<State>(router, std::move(options)))) {}

Server::~Server() = default;

namespace {

// Opens and binds one listening socket on `ep`, without SO_REUSEPORT: it
// binds only where nobody else listens, and nobody can join it afterwards.
void bindListener(tcp::acceptor& acceptor, const tcp::endpoint& ep, error_code& ec) {
  if (acceptor.is_open()) acceptor.close(ec);
  acceptor.open(ep.protocol(), ec);
  if (ec) return;
  if (ep.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) return;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return;
  acceptor.bind(ep, ec);
}

bool noIpv6(const error_code& ec) {
  return ec == asio::error::address_family_not_supported || ec == asio::error::no_protocol_option ||
         ec == boost::system::errc::address_not_available;
}

}  // namespace

std::string Server::listen(std::uint16_t port) {
  State& s = *state_;
  for (auto& a : s.acceptors) {
    error_code ignored;
    a.close(ignored);
  }
  // One listening socket claims the port in one step, so that a second
  // server cannot share it; port 0 becomes a free port. The other network
  // threads wait on the same socket through descriptors of their own, and a
  // new connection goes to whichever thread accepts it first.
  error_code ec;
  tcp::endpoint ep(asio::ip::address_v6::any(), port);
  tcp::acceptor& listener = s.acceptors.front();
  bindListener(listener, ep, ec);
  if (noIpv6(ec)) {
    ep = tcp::endpoint(asio::ip::address_v4::any(), port);
    bindListener(listener, ep, ec);
  }
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) ep.port(listener.local_endpoint(ec).port());
  for (std::size_t i = 1; i < s.acceptors.size() && !ec; ++i) {
    const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
      break;
    }
    s.acceptors[i].assign(ep.protocol(), fd, ec);
    if (ec) ::close(fd);
  }
  error_code ignored;
  s.address = formatEndpoint(ep);
  if (ec) {
    for (auto& a : s.acceptors) a.close(ignored);
    return "cannot listen on " + s.address + ": " + ec.message();
  }
  s.port = ep.port();
  return {};
}

std::uint16_t Server::port() const noexcept { return state_->port; }

std::string Server::run() {
  State& s = *state_;
  if (!s.acceptors.front().is_open()) return "cannot serve: not listening";
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : s.contexts) guards.push_back(asio::make_work_guard(*c));
  if (s.maxConnections == 0) s.maxConnections = connectionsPerThread(s.contexts.size());
  for (std::size_t i = 0; i < s.acceptors.size(); ++i) {
    asio::co_spawn(s.acceptors[i].get_executor(), s.acceptLoop(i), asio::detached);
  }
  for (std::size_t i = 1; i < s.contexts.size(); ++i) {
    s.threads.push_back(std::make_unique<SizedThread>(
        kNetworkThreadStack, [&c = *s.contexts[i], &log = s.shared.log, steps = s.firstSteps] {
          keepFreedFirstSteps(steps);
          runContext(c, log);
        }));
  }
  keepFreedFirstSteps(s.firstSteps);
  runContext(*s.contexts.front(), s.shared.log);
  s.stopAll();
  for (auto& t : s.threads) t->join();
  s.threads.clear();
  std::lock_guard lock(s.mutex);
  return s.failure;
}

void Server::stop() { state_->stopAll(); }

void Server::serveSocket(int fd) {
  // One connection, no other to serve next: no coroutine kept between
  // requests, whose work would keep the loop running.
  ThreadConnections connections(0, 0);
  connections.count.handedOver();
  asio::io_context context(1);
  tcp::socket socket(context);
  error_code ec;
  // The connection only reads, writes and shuts down, so the descriptor's
  // family does not matter.
  socket.assign(tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  serveConnection(std::move(socket), state_->shared, connections);
  context.run();
}

std::string listenAndServe(std::uint16_t port, const Router& router) {
  raiseDescriptorLimit();
  Server server(router);
  if (std::string failure = server.listen(port); !failure.empty()) return failure;
  std::string failure = server.run();
  if (failure.empty()) failure = "the server on port " + std::to_string(port) + " stopped";
  return failure;
}

}  // namespace web
