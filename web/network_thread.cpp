#include "web/network_thread.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/asio_names.hpp"
#include "web/open_connection.hpp"
#include "web/request_impl.hpp"

namespace web {

std::unique_ptr<Exchange> SpareExchanges::take() {
  if (spares_.empty()) return std::make_unique<Exchange>();
  std::unique_ptr<Exchange> exchange = std::move(spares_.back());
  spares_.pop_back();
  return exchange;
}

void SpareExchanges::give(std::unique_ptr<Exchange> exchange) {
  Request::Impl& rq = RequestAccess::impl(exchange->request);
  if (spares_.size() >= keep_ || rq.formBody != FormBody::None) return;
  rq.clear();
  exchange->writer.reset();
  if (rq.heldBytes() + exchange->writer.body().capacity() + exchange->head.capacity() >
      kSpareExchangeBytes) {
    return;
  }
  spares_.push_back(std::move(exchange));
}

// The coroutines that serve a network thread's requests. A connection that
// waits for a request has none; when its first bytes come, a coroutine left
// parked by an earlier request takes it up, resumed at once, or else a new
// one starts. Starting one costs about a third of what a short page's whole
// answer does, so a finished one waits for the next request rather than
// end, up to the thread's share of kParkedRunners. With none parked, /pippo
// took 8,686 instructions per answer rather than 6,059 and /natale 10,113
// rather than 7,502 (bench/load/answer_instructions.py, one keep-alive
// connection, whose every request begins after an idle wait).
class RequestRunners {
 public:
  explicit RequestRunners(std::size_t keep) : keep_(keep) { parked_.reserve(keep); }

  // On the thread, inside one of its loop's handlers.
  void start(Begun begun);
  void endParked() noexcept { parked_.clear(); }

 private:
  using Resume = asio::async_result<asio::use_awaitable_t<>, void(Begun)>::handler_type;

  static asio::awaitable<void> run(RequestRunners& self, Begun begun);
  asio::awaitable<Begun> next();

  std::vector<Resume> parked_;  // the last parked the first resumed
  std::size_t keep_;
};

void RequestRunners::start(Begun begun) {
  if (!parked_.empty()) {
    Resume resume = std::move(parked_.back());
    parked_.pop_back();
    // Already on the runner's thread, in a handler of its loop: resumed
    // here, as a dispatch to that loop would.
    std::move(resume)(std::move(begun));
    return;
  }
  const auto executor = begun.open->socket.get_executor();
  asio::co_spawn(executor, run(*this, std::move(begun)), asio::detached);
}

asio::awaitable<void> RequestRunners::run(RequestRunners& self, Begun begun) {
  while (true) {
    std::unique_ptr<OpenConnection> idle = co_await serveRequests(std::move(begun));
    if (idle) awaitRequest(std::move(idle));
    if (self.parked_.size() >= self.keep_) co_return;
    begun = co_await self.next();
  }
}

// Parks the coroutine until start() hands it a request. The room for its
// handler is reserved: parking never allocates.
asio::awaitable<Begun> RequestRunners::next() {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Begun)>(
      [this](Resume resume) { parked_.push_back(std::move(resume)); }, asio::use_awaitable);
}

ThreadConnections::ThreadConnections(std::size_t parkedRunners, std::size_t spareExchanges,
                                     std::size_t releaseAfterClosed)
    : count(releaseAfterClosed),
      spares(spareExchanges),
      runners(std::make_unique<RequestRunners>(parkedRunners)) {}

ThreadConnections::~ThreadConnections() = default;

void ThreadConnections::endParkedRunners() noexcept { runners->endParked(); }

void startRequest(ThreadConnections& thread, Begun begun) {
  thread.runners->start(std::move(begun));
}

}  // namespace web
