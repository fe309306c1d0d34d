#include "web/connection.hpp"

#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "web/ascii.hpp"
#include "web/body_decoder.hpp"
#include "web/input_buffer.hpp"
#include "web/limits.hpp"
#include "web/request_head.hpp"
#include "web/request_impl.hpp"
#include "web/response_head.hpp"
#include "web/sniff.hpp"
#include "web/url.hpp"

namespace web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using error_code = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One request and the answer made for it: what a connection needs only
// while it serves a request.
struct Exchange {
  Request request;
  ResponseWriter writer;
  std::string head;                          // the response head being sent
  std::array<asio::const_buffer, 2> unsent;  // what of head and the body is left to send
};

// The exchanges of a network thread's finished requests, handed to its next
// ones, the last given the first taken. A request is then read and answered
// in memory that the thread has just used, still in its cache, rather than
// in memory of its own connection, gone cold while the connection was idle;
// and an idle connection holds none. Used by one thread only.
class SpareExchanges {
 public:
  std::unique_ptr<Exchange> take() {
    if (spares_.empty()) return std::make_unique<Exchange>();
    std::unique_ptr<Exchange> exchange = std::move(spares_.back());
    spares_.pop_back();
    return exchange;
  }

  // Keeps the exchange, cleared for the next request, unless enough are
  // kept already or its buffers are large: it then goes back to the system
  // whole, as after a request with a form body, a large head or answer.
  void give(std::unique_ptr<Exchange> exchange, std::size_t keep) {
    Request::Impl& rq = RequestAccess::impl(exchange->request);
    if (spares_.size() >= keep || rq.formBody != FormBody::None) return;
    rq.clear();
    exchange->writer.reset();
    if (rq.heldBytes() + exchange->writer.body().capacity() + exchange->head.capacity() >
        kSpareExchangeBytes) {
      return;
    }
    spares_.push_back(std::move(exchange));
  }

 private:
  std::vector<std::unique_ptr<Exchange>> spares_;
};

thread_local SpareExchanges spareExchanges;

// The server's own answer to a request it cannot serve: the status, and a
// few words after its reason phrase ("" for none). The connection closes
// after it.
struct Refusal {
  explicit constexpr Refusal(int s, std::string_view r = {}) noexcept : status(s), reason(r) {}
  int status;
  std::string_view reason;
};

// How reading a request's head or body ended.
struct Read {
  enum class Kind {
    Ok,
    Refused,   // not readable with certainty; `refusal` says how it is answered
    TimedOut,  // past the head's time limit, or a body's pause
    NoRoom,    // no room in the memory budget came by then
    Ended,     // the client ended its sending within a body; it may still read
    Gone,      // the client closed or reset the connection: dropped unanswered
  };
  explicit constexpr Read(Kind k = Kind::Ok, Refusal r = Refusal{0}) noexcept
      : kind(k), refusal(r) {}
  Kind kind;
  Refusal refusal;  // when Refused

  bool ok() const noexcept { return kind == Kind::Ok; }
  // What a read that failed is answered; nothing when the client is gone.
  std::optional<Refusal> answer() const noexcept {
    switch (kind) {
      case Kind::Refused:
        return refusal;
      case Kind::TimedOut:
        return Refusal{408};
      case Kind::NoRoom:
        return Refusal{503};
      case Kind::Ended:
        return Refusal{400};
      case Kind::Ok:
      case Kind::Gone:
        break;
    }
    return std::nullopt;
  }
};

// How an answer, made in the exchange, goes out, and what follows it.
struct Reply {
  bool close = false;     // the connection closes after it
  bool linger = false;    // with a lingering read: the client may still be sending
  bool headOnly = false;  // the answer to HEAD: its head alone
};

// What lasts of a connection from its accept to its close: its socket, its
// place among the thread's idle connections, and the first bytes of its next
// request. Between requests it waits as this and one read, nothing more;
// when a request begins, one of its thread's coroutines (RequestRunners)
// serves it and those that follow, until nothing more is left to read.
class OpenConnection final : public IdleConnections::Member {
 public:
  OpenConnection(tcp::socket s, ConnectionContext& c, ThreadConnections& t) noexcept
      : Member(closeIdle), socket(std::move(s)), context(c), thread(t) {
    thread.idle.opened();
  }
  ~OpenConnection() {
    thread.idle.remove(*this);
    thread.idle.closed();
  }

  tcp::socket socket;
  ConnectionContext& context;
  ThreadConnections& thread;
  std::array<char, kIdleReadSize> firstBytes;  // of a request, read while idle

 private:
  // The descriptor is needed for a new connection: the socket closes now,
  // and the wait for a next request ends; unless the request has begun.
  static bool closeIdle(IdleConnections::Member& m) noexcept {
    tcp::socket& socket = static_cast<OpenConnection&>(m).socket;
    error_code ec;
    if (socket.available(ec) != 0 && !ec) return false;
    socket.close(ec);
    return true;
  }
};

void logDropped(ConnectionContext& context, std::string_view what) noexcept {
  context.log((FixedLogLine() << "http: connection dropped: " << what).line());
}

void awaitRequest(std::unique_ptr<OpenConnection> open) noexcept;

// A request begun: its connection, and how many of its first bytes came.
struct Begun {
  std::unique_ptr<OpenConnection> open;
  std::size_t firstBytes = 0;
};

}  // namespace

// The coroutines that serve a network thread's requests. A connection that
// waits for a request has none; when its first bytes come, a coroutine left
// parked by an earlier request takes it up, resumed at once, or else a new
// one starts. Starting one costs about a third of what a short page's whole
// answer does, so a finished one waits for the next request rather than
// end, up to a few of them.
class RequestRunners {
 public:
  explicit RequestRunners(std::size_t keep) : keep_(keep) { parked_.reserve(keep); }

  // On the thread, inside one of its loop's handlers.
  void start(Begun begun);
  void endParked() noexcept { parked_.clear(); }

 private:
  using Resume = asio::async_result<asio::use_awaitable_t<>, void(Begun)>::handler_type;

  static awaitable<void> run(RequestRunners& self, Begun begun);
  awaitable<Begun> next();

  std::vector<Resume> parked_;  // the last parked the first resumed
  std::size_t keep_;
};

namespace {

// A run of requests on a connection, from the first bytes of one to the
// moment nothing more is left to read.
class Connection final {
 public:
  explicit Connection(OpenConnection& open)
      : open_(open),
        socket_(open.socket),
        context_(open.context),
        input_(kInputLimit),
        share_(open.context.budget) {}

  static awaitable<void> serve(std::unique_ptr<OpenConnection> open, std::size_t firstBytes);

 private:
  void takeFirstBytes(std::size_t n);
  // How a request ends for its connection.
  enum class Outcome { KeepAlive, Close, CloseLingering, Drop };
  // What answers a request: its route's handler, the server itself (the
  // answer already written: OPTIONS *, a redirect, 404), or a refusal.
  struct Routed {
    const Route* handler = nullptr;
    std::optional<Refusal> refusal;
  };

  awaitable<std::optional<Reply>> handle();
  std::optional<Read> parseHead();
  awaitable<Read> readHead();
  Routed route();
  awaitable<Read> readFormBody(bool& sentContinue);
  bool runHandler(const Call& call) noexcept;
  awaitable<bool> runOnWorkers(const Call& call);
  void logHandlerFailure(std::string_view what, std::string_view detail = {}) noexcept;
  void logSemicolonQuery();
  awaitable<bool> skipRestOfBody(bool sentContinue);
  Outcome sendAnswer(const std::optional<Reply>& reply);
  bool sending() const noexcept;
  awaitable<Outcome> sendRest(Outcome then);
  Reply refuse(Refusal refusal);
  std::optional<Reply> refuse(const Read& read);
  awaitable<void> lingeringClose();
  std::optional<Refusal> redirect(std::string_view cleaned);
  std::size_t budgeted(std::size_t more) const noexcept;
  awaitable<bool> reserve(std::size_t n, std::chrono::steady_clock::time_point deadline);
  Request& request() noexcept { return exchange_->request; }
  Request::Impl& requestImpl() noexcept { return RequestAccess::impl(exchange_->request); }
  ResponseWriter& writer() noexcept { return exchange_->writer; }

  awaitable<Read> readBody(Request::Impl* sink, std::uint64_t limit);
  awaitable<error_code> readMore();
  awaitable<error_code> readMoreBy(std::chrono::steady_clock::time_point deadline);
  std::string_view unparsed() const {
    return {static_cast<const char*>(input_.data().data()), input_.size()};
  }

  OpenConnection& open_;
  tcp::socket& socket_;
  ConnectionContext& context_;
  InputBuffer input_;  // read and not yet parsed
  RequestHeadParser headParser_;
  HeadFacts facts_;
  BodyDecoder body_;
  std::unique_ptr<Exchange> exchange_;  // while a request is served
  BudgetShare share_;                   // what of the server's memory budget it holds
};

// Serves requests until the connection ends or waits, empty, for its next
// request. Out of memory or the like: only this connection is lost, its
// socket closed with it, and the line saying so is built without allocating.
awaitable<void> Connection::serve(std::unique_ptr<OpenConnection> open, std::size_t firstBytes) {
  ConnectionContext& context = open->context;
  try {
    Connection c(*open);
    c.takeFirstBytes(firstBytes);
    Outcome outcome = Outcome::KeepAlive;
    while (outcome == Outcome::KeepAlive) {
      c.exchange_ = spareExchanges.take();
      c.requestImpl().clientSocket = c.socket_.native_handle();
      c.headParser_.reset();
      // Handle the request, then send its answer: written at once when the
      // socket takes it whole, as it usually does.
      outcome = c.sendAnswer(co_await c.handle());
      if (c.sending()) outcome = co_await c.sendRest(outcome);
      spareExchanges.give(std::move(c.exchange_), c.open_.thread.spareExchanges);
      if (outcome != Outcome::KeepAlive) break;
      if (c.input_.size() == 0) {
        // Idle between requests: the connection waits without this
        // coroutine, holding no buffer and no answer.
        awaitRequest(std::move(open));
        co_return;
      }
      // Requests already read (pipelined) are served one per turn, so that
      // one client cannot hold the thread for a whole buffer of them.
      co_await asio::post(c.socket_.get_executor(), asio::use_awaitable);
    }
    if (outcome == Outcome::CloseLingering) {
      // What is left unparsed is never read: its memory goes back now.
      c.input_.clear();
      c.input_.shrink_to_fit();
      c.share_.set(0);
      co_await c.lingeringClose();
    }
    error_code ignored;
    c.socket_.shutdown(tcp::socket::shutdown_both, ignored);
    c.socket_.close(ignored);
  } catch (const std::exception& e) {
    logDropped(context, e.what());
  } catch (...) {
    logDropped(context, "not a standard exception");
  }
}

// Waits for the first bytes of the connection's next request with no
// coroutine: a read that waits on the readiness the socket is already
// registered for. The bytes hand the connection to one of the thread's
// coroutines (RequestRunners).
void awaitRequest(std::unique_ptr<OpenConnection> open) noexcept {
  OpenConnection& c = *open;
  ConnectionContext& context = c.context;
  c.thread.idle.add(c);
  try {
    c.socket.async_read_some(asio::buffer(c.firstBytes),
                             [open = std::move(open)](error_code ec, std::size_t n) mutable {
                               open->thread.idle.remove(*open);
                               // Closed as idle to free its descriptor, maybe after its read.
                               if (ec || !open->socket.is_open()) return;
                               ConnectionContext& context = open->context;
                               RequestRunners& runners = *open->thread.runners;
                               try {
                                 runners.start({std::move(open), n});
                               } catch (const std::exception& e) {
                                 logDropped(context, e.what());
                               }
                             });
  } catch (const std::exception& e) {
    // The connection went with the handler that held it.
    logDropped(context, e.what());
  }
}

// One request, in the order its parts arrive: its head, its route, its form
// body, its handler. The answer is left in the exchange, with how it goes
// out; nothing when the client has gone or the handler failed, and the
// connection is dropped. A step that usually finishes at once is a plain
// call, its wait awaited only when it has to.
awaitable<std::optional<Reply>> Connection::handle() {
  // A request usually arrives whole: its head is read without a wait.
  std::optional<Read> head = parseHead();
  if (!head) head = co_await readHead();
  if (!head->ok()) co_return refuse(*head);
  body_.start(facts_.framing, facts_.contentLength);

  const Routed routed = route();
  if (routed.refusal) co_return refuse(*routed.refusal);
  bool sentContinue = false;
  bool holdAnswer = false;
  if (routed.handler != nullptr) {
    requestImpl().prepareFormBody();
    // Most requests have no body: no read to wait for, nor a step to await.
    if (!body_.done()) {
      const Read body = co_await readFormBody(sentContinue);
      if (!body.ok()) co_return refuse(body);
    }
    // Readied on this thread: the route may read the request to decide
    // where its handler runs.
    const Call call = routed.handler->prepare(request());
    if (call.prepareFailed()) logHandlerFailure(": readying it threw; it runs on the worker pool");
    // A worker's answer comes back through the thread's queue anyway.
    const bool handled =
        call.dispatch() == Dispatch::Worker ? co_await runOnWorkers(call) : runHandler(call);
    if (!handled) co_return std::nullopt;
    holdAnswer = call.dispatch() == Dispatch::InlineHeld;
  }
  logSemicolonQuery();

  bool close = !facts_.keepAlive || equalsIgnoreCase(writer().header("Connection"), "close");
  if (!close && !body_.done() && !co_await skipRestOfBody(sentContinue)) close = true;
  // Unread bytes at close would make the kernel reset the connection.
  const bool linger = !body_.done() || input_.size() != 0;
  // Each answer that finds its client asleep in its poll wakes it, and on a
  // virtual machine a wake-up can cost as much as the answer's own system
  // calls. Quick answers (pages, well under a microsecond) leave one right
  // after another and mostly find the client awake; answers that take
  // several microseconds to make (small pictures) would each find it
  // asleep. Those wait at the back of the thread's queue, behind the
  // requests its last poll found ready and ahead of those its next poll
  // finds, and go out together: the client wakes once for them all.
  if (holdAnswer) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
  co_return Reply{close, linger, requestImpl().method == "HEAD"};
}

// What the memory budget counts of the connection, with `more` bytes it is
// about to hold: its buffers past its first kUnbudgetedBytes. Unparsed input
// counts twice, as the fields or form values that it becomes.
std::size_t Connection::budgeted(std::size_t more) const noexcept {
  std::size_t held = input_.capacity() + input_.size() + more;
  if (exchange_ != nullptr) {
    held += RequestAccess::impl(exchange_->request).heldBytes() +
            exchange_->writer.body().capacity() + exchange_->head.capacity();
  }
  return held > kUnbudgetedBytes ? held - kUnbudgetedBytes : 0;
}

// Raises the connection's share of the budget to `n`, waiting while others
// hold the room: false when the deadline passes first.
awaitable<bool> Connection::reserve(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  bool room = share_.tryRaise(n);
  while (!room) {
    const bool woken = co_await context_.budget.waitForRoom(n - share_.held(), deadline);
    if (!woken) break;
    room = share_.tryRaise(n);
  }
  co_return room;
}

// Moves the first bytes of a request into a buffer, with what else the
// socket already holds, as far as one read of kIdleBufferMax takes.
void Connection::takeFirstBytes(std::size_t n) {
  const asio::mutable_buffer room = input_.prepare(kIdleBufferMax);
  std::memcpy(room.data(), open_.firstBytes.data(), n);
  input_.commit(n);
  if (n < open_.firstBytes.size()) return;
  // A failure shows again at the next read.
  error_code ec;
  input_.commit(socket_.read_some(input_.prepare(kIdleBufferMax - n), ec));
}

// Reads the head from the buffered input: Ok or Refused once it is
// decided, nothing while it needs more.
std::optional<Read> Connection::parseHead() {
  const HeadResult head = headParser_.parse(unparsed(), requestImpl(), facts_);
  input_.consume(head.consumed);
  switch (head.kind) {
    case HeadResult::Kind::Done:
      return Read{};
    case HeadResult::Kind::Refused:
      return Read{Read::Kind::Refused, Refusal{head.status, head.reason}};
    case HeadResult::Kind::NeedMore:
      break;
  }
  return std::nullopt;
}

// Reads the rest of a head whose first bytes have come: it must be complete
// within the head timeout of now.
awaitable<Read> Connection::readHead() {
  const auto deadline = std::chrono::steady_clock::now() + context_.headTimeout;
  while (true) {
    const error_code ec = co_await readMoreBy(deadline);
    if (ec == asio::error::timed_out) co_return Read{Read::Kind::TimedOut};
    if (ec == asio::error::no_memory) co_return Read{Read::Kind::NoRoom};
    // A head cut short by the client's end of input is dropped, as if reset.
    if (ec) co_return Read{Read::Kind::Gone};
    if (const std::optional<Read> read = parseHead()) co_return *read;
  }
}

// Decides what answers the request: the server itself (OPTIONS *, a
// redirect to the clean path, 404, a precondition that fails), or the
// handler of the route returned.
Connection::Routed Connection::route() {
  const Request::Impl& rq = requestImpl();
  if (rq.target == "*") {
    writer().writeHeader(200);
  } else if (rq.method != "CONNECT" && !isCleanPath(rq.path)) {
    return Routed{nullptr, redirect(cleanPath(rq.path))};
  } else if (const Route* found = context_.router.find(rq.path); found != nullptr) {
    // Preconditions are evaluated only where the request would succeed
    // without them, before its body is read or its handler runs (RFC 9110,
    // 13.2.1): a redirect, a 404 or a refusal comes first. An answer in
    // their place leaves the body as a 404 does, skipped or closed on.
    const int failed = facts_.preconditions.failedStatus(rq.method);
    if (failed == 0) return Routed{found, std::nullopt};
    // 304 carries what a 200 would of Content-Location, Date, ETag, Vary,
    // Cache-Control and Expires (RFC 9110, 15.4.5): here the Date alone.
    if (failed == 304) {
      writer().writeHeader(304);
    } else {
      error(writer(), "412 Precondition Failed", failed);
    }
  } else {
    error(writer(), "404 page not found", 404);
  }
  return Routed{nullptr, std::nullopt};
}

// For a request with a body: reads it into the request when form values
// may come from it (the request knows from prepareFormBody). A chunked body
// that nobody reads is skipped now if it is short, so that broken framing
// is refused before a handler runs.
awaitable<Read> Connection::readFormBody(bool& sentContinue) {
  Request::Impl& rq = requestImpl();
  if (rq.wantsBody()) {
    if (facts_.expectContinue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
      if (ec) co_return Read{Read::Kind::Gone};
      sentContinue = true;
    }
    const Read read = co_await readBody(&rq, UINT64_MAX);
    if (!read.ok()) co_return read;
  }
  if (facts_.framing == BodyFraming::Chunked && !body_.done() &&
      (!facts_.expectContinue || sentContinue)) {
    co_return co_await readBody(nullptr, kMaxDrain);
  }
  co_return Read{};
}

// Runs the handler; false when it threw, and then the connection is
// dropped without an answer.
bool Connection::runHandler(const Call& call) noexcept {
  try {
    call(writer(), request());
    return true;
  } catch (const std::exception& e) {
    logHandlerFailure(" failed: ", e.what());
  } catch (...) {
    logHandlerFailure(" failed: not a standard exception");
  }
  return false;
}

// Runs `work` on the worker pool, then resumes the awaiting coroutine on its
// own thread. The resumption is posted there straight from the worker, the
// moment the work is done, so that the answer goes out at once; it never
// goes back through the pool's queue, where it would wait behind all the
// work queued meanwhile and a burst would be answered only when its last
// job is done.
template <typename Work>
awaitable<void> onWorkers(asio::io_context& workers, Work work) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&workers](auto resume, Work work) {
        const auto home = asio::get_associated_executor(resume);
        asio::post(workers, [resume = std::move(resume), work = std::move(work), home]() mutable {
          work();
          asio::post(home, std::move(resume));
        });
      },
      asio::use_awaitable, std::move(work));
}

// runHandler on the worker pool, within its backlog; the connection
// resumes on its own thread. False, and the connection is dropped with the
// requests it has sent behind this one, when the handler threw or the
// client has gone: before the work is queued, before it starts, or while
// the handler ran and asked.
awaitable<bool> Connection::runOnWorkers(const Call& call) {
  if (!context_.backlog.admit(call.estimate())) {
    // Too much work waits already: the client may ask again later, on this
    // connection (RFC 9110 15.6.4, 10.2.3).
    writer().setHeader("Retry-After", std::to_string(context_.backlog.retryAfter().count()));
    error(writer(), "503 Service Unavailable", 503);
    co_return true;
  }
  struct Admitted {
    WorkerBacklog& backlog;
    WorkEstimate work;
    ~Admitted() { backlog.release(work); }
  } admitted{context_.backlog, call.estimate()};
  if (request().clientGone()) co_return false;
  bool handled = false;
  co_await onWorkers(context_.workers, [&] {
    if (!request().clientGone()) handled = runHandler(call);
  });
  co_return handled && !requestImpl().clientLeft;
}

// The target is logged as it came, visible ASCII alone (the head reader
// saw to that), so that it cannot forge a line of its own. Nothing is
// allocated: the failure may be the lack of memory.
void Connection::logHandlerFailure(std::string_view what, std::string_view detail) noexcept {
  constexpr std::size_t kShown = 200;
  const std::string_view target = requestImpl().target;
  FixedLogLine line;
  line << "http: handler for " << target.substr(0, kShown) << (target.size() > kShown ? "..." : "")
       << what << detail;
  context_.log(line.line());
}

void Connection::logSemicolonQuery() {
  if (requestImpl().rawQuery.find(';') == std::string::npos) return;
  context_.log(
      logLine("http: URL query contains semicolon, which is no longer a supported separator; "
              "parts of the query may be stripped when parsed; see "
              "https://url.spec.whatwg.org/#urlencoded-parsing"));
}

// A body that is left must be read past before another request can be
// parsed: a little of it is skipped; false when the connection must close.
awaitable<bool> Connection::skipRestOfBody(bool sentContinue) {
  // The client may or may not send the body now; its next bytes are in doubt.
  if (facts_.expectContinue && !sentContinue) co_return false;
  if (const auto left = body_.lengthRemaining(); left && *left > kMaxDrain) co_return false;
  co_return (co_await readBody(nullptr, kMaxDrain)).ok() && body_.done();
}

// Reads body into `sink` (or nowhere) until the body ends, the sink wants no
// more, or `limit` more body bytes have gone by.
awaitable<Read> Connection::readBody(Request::Impl* sink, std::uint64_t limit) {
  const std::uint64_t start = body_.seen();
  while (!body_.done() && body_.seen() - start <= limit && (sink == nullptr || sink->wantsBody())) {
    const BodyDecoder::Step step = body_.next(unparsed());
    if (step.kind == BodyDecoder::Step::Kind::Malformed) {
      co_return Read{Read::Kind::Refused, Refusal{400}};
    }
    if (step.kind == BodyDecoder::Step::Kind::NeedMore) {
      // A body may pause, but not for longer than the body timeout.
      const error_code ec =
          co_await readMoreBy(std::chrono::steady_clock::now() + context_.bodyTimeout);
      // A body cut short by the client's end of input is answered; the
      // client may still be reading.
      if (ec == asio::error::eof) co_return Read{Read::Kind::Ended};
      if (ec == asio::error::timed_out) co_return Read{Read::Kind::TimedOut};
      if (ec == asio::error::no_memory) co_return Read{Read::Kind::NoRoom};
      if (ec) co_return Read{Read::Kind::Gone};
      continue;
    }
    if (sink != nullptr && !step.data.empty()) sink->takeBody(step.data);
    input_.consume(step.consumed);
  }
  co_return Read{};
}

// Appends what the socket has to the unparsed input.
awaitable<error_code> Connection::readMore() {
  // The buffer grows with what arrived. Every stage refuses its input
  // before it fills the buffer.
  const std::size_t want = input_.readRoom(kInputLimit, kReadSize);
  if (want == 0) co_return asio::error::no_buffer_space;
  auto [ec, n] = co_await socket_.async_read_some(input_.prepare(want), kTuple);
  input_.commitRead(want, n);
  co_return ec;
}

// readMore, within the deadline (timed_out past it) and the memory budget
// (no_memory when no room came by the deadline).
awaitable<error_code> Connection::readMoreBy(std::chrono::steady_clock::time_point deadline) {
  // Every stage refuses its input before it fills the buffer.
  if (input_.size() >= kInputLimit) co_return asio::error::no_buffer_space;
  const std::size_t want = std::min(kReadSize, kInputLimit - input_.size());
  // What the connection holds is counted first, such as the fields of a head
  // parsed since its last read, so that others see it while this waits.
  share_.set(budgeted(0));
  // The read's room is taken before the read: the buffer's growth and the
  // bytes that may come. The socket is not read while there is none.
  const std::size_t growth = input_.grownCapacity(kInputLimit, kReadSize) - input_.capacity();
  const bool room = co_await reserve(budgeted(growth + want), deadline);
  if (!room) co_return asio::error::no_memory;
  {
    asio::steady_timer timer(socket_.get_executor(), deadline);
    auto result = co_await (readMore() || timer.async_wait(kTuple));
    if (result.index() == 1) co_return asio::error::timed_out;
    const error_code ec = std::get<0>(result);
    if (ec) co_return ec;
  }
  // What did not come is given back. Others' reads that were under way when
  // the budget ran out may have taken it past its limit: what was read is
  // then parsed only once they have given some back.
  share_.set(budgeted(0));
  bool parse = true;
  if (share_.held() != 0 && context_.budget.overdrawn()) {
    parse = co_await context_.budget.waitForRoom(0, deadline);
  }
  co_return parse ? error_code{} : error_code(asio::error::no_memory);
}

// A redirect to the clean path, with the query as it came; refused when
// its Location would be too long (RFC 9110, 4.1).
std::optional<Refusal> Connection::redirect(std::string_view cleaned) {
  const Request::Impl& rq = requestImpl();
  std::string location;
  appendEscapedPath(cleaned, location);
  if (!rq.rawQuery.empty()) location.append("?").append(rq.rawQuery);
  if (location.size() > kMaxRedirectLocation) return Refusal{414};
  writer().setHeader("Location", location);
  const bool get = rq.method == "GET" || rq.method == "HEAD";
  if (get) writer().setHeader("Content-Type", "text/html; charset=utf-8");
  writer().writeHeader(301);
  if (get) {
    std::string body = "<a href=\"";
    appendHtmlEscaped(location, body);
    body.append("\">Moved Permanently</a>.\n");
    writer().write(body);
  }
  return std::nullopt;
}

// Makes the answer's head and writes head and body as far as the socket
// takes them now; the rest, in the exchange's unsent, waits for the socket
// (sendRest). No answer at all for a client that has gone.
Connection::Outcome Connection::sendAnswer(const std::optional<Reply>& reply) {
  exchange_->unsent = {};
  if (!reply) return Outcome::Drop;
  const bool close = reply->close;
  const int status = writer().status();
  const std::string& body = writer().body();
  const bool withBody = bodyAllowed(status);
  std::string& head = exchange_->head;
  std::array<asio::const_buffer, 2>& unsent = exchange_->unsent;

  head.clear();
  appendStatusLine(head, status);
  if (withBody && !body.empty() && !writer().hasHeader("Content-Type") &&
      writer().header("Content-Encoding").empty()) {
    appendHeader(head, "Content-Type", detectContentType(body));
  }
  bool hasDate = false;
  for (const auto& [name, value] : writer().headers()) {
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Connection") ||
        equalsIgnoreCase(name, "Transfer-Encoding")) {
      continue;  // the connection decides these
    }
    if (equalsIgnoreCase(name, "Date")) hasDate = true;
    appendHeader(head, name, value);
  }
  if (!hasDate) appendHeader(head, "Date", httpDate());
  // The body is always framed by its length, never chunked: an HTTP/1.0
  // client reads it too (RFC 9112, 6.1).
  if (withBody) {
    head.append("Content-Length: ");
    appendNumber(head, body.size());
    head.append("\r\n");
  }
  // The status line says HTTP/1.1, by which a client takes the connection
  // to persist unless told "close" (RFC 9112, 9.3): an HTTP/1.0 request's
  // answer says it too when the connection closes, and "keep-alive" when
  // it persists, as an HTTP/1.0 client looks for.
  if (close) {
    head.append("Connection: close\r\n");
  } else if (facts_.version == 10) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");

  unsent = {asio::buffer(head),
            withBody && !reply->headOnly ? asio::buffer(body) : asio::const_buffer()};
  // An answer usually fits the socket's send buffer: written at once, the
  // connection goes on to wait for its next request without a turn of the
  // event loop in between. Only what does not fit waits for the socket.
  error_code ec;
  const std::size_t n = socket_.write_some(unsent, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  // A failed write ends only this connection; nobody is told.
  if (ec) {
    unsent = {};
    return Outcome::Drop;
  }
  const std::size_t inHead = std::min(n, unsent[0].size());
  unsent = {unsent[0] + inHead, unsent[1] + (n - inHead)};
  if (!close) return Outcome::KeepAlive;
  return reply->linger ? Outcome::CloseLingering : Outcome::Close;
}

// Whether what sendAnswer() left of the answer waits for the socket.
bool Connection::sending() const noexcept { return asio::buffer_size(exchange_->unsent) != 0; }

// Writes what sendAnswer() left, waiting for the socket to take it.
// Meanwhile the connection holds the answer alone, and the memory budget
// counts it.
awaitable<Connection::Outcome> Connection::sendRest(Outcome then) {
  requestImpl() = Request::Impl{};
  input_.shrink_to_fit();
  share_.set(budgeted(0));
  auto [ec, n] = co_await asio::async_write(socket_, exchange_->unsent, kTuple);
  co_return ec ? Outcome::Drop : then;
}

// The server's own answer to a request it cannot serve, made in the
// exchange; the connection is closed after it, lingering.
Reply Connection::refuse(Refusal refusal) {
  const int status = refusal.status;
  const std::string_view reason = refusal.reason;
  writer().reset();
  std::string text = std::to_string(status);
  text.push_back(' ');
  text.append(reasonPhrase(status));
  if (!reason.empty()) text.append(": ").append(reason);
  writer().setHeader("Content-Type", "text/plain; charset=utf-8");
  if (status == 503) writer().setHeader("Retry-After", std::to_string(kBusyRetryAfterSeconds));
  writer().writeHeader(status);
  writer().write(text);
  // Even a refused HEAD gets its explanation: its head may be unreadable.
  return Reply{.close = true, .linger = true, .headOnly = false};
}

// The answer to a read that failed; nothing when its client has gone.
std::optional<Reply> Connection::refuse(const Read& read) {
  if (const std::optional<Refusal> refusal = read.answer()) return refuse(*refusal);
  return std::nullopt;
}

// Stops sending and reads what the client still sends for a short while
// before closing, so that the answer is not lost to a connection reset.
awaitable<void> Connection::lingeringClose() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_after(kLingerTime);
  auto discard = [this]() -> awaitable<void> {
    std::array<char, 4096> sink;
    while (true) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), kTuple);
      if (ec) co_return;
    }
  };
  co_await (discard() || timer.async_wait(kTuple));
}

}  // namespace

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

awaitable<void> RequestRunners::run(RequestRunners& self, Begun begun) {
  while (true) {
    co_await Connection::serve(std::move(begun.open), begun.firstBytes);
    if (self.parked_.size() >= self.keep_) co_return;
    begun = co_await self.next();
  }
}

// Parks the coroutine until start() hands it a request. The room for its
// handler is reserved: parking never allocates.
awaitable<Begun> RequestRunners::next() {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Begun)>(
      [this](Resume resume) { parked_.push_back(std::move(resume)); }, asio::use_awaitable);
}

ThreadConnections::ThreadConnections(std::size_t parkedRunners, std::size_t spares,
                                     std::size_t releaseAfterClosed)
    : idle(releaseAfterClosed),
      spareExchanges(spares),
      runners(std::make_unique<RequestRunners>(parkedRunners)) {}

ThreadConnections::~ThreadConnections() = default;

void ThreadConnections::endParkedRunners() noexcept { runners->endParked(); }

void serveConnection(tcp::socket socket, ConnectionContext& context,
                     ThreadConnections& thread) noexcept {
  try {
    // Writes then take what fits now and never wait inside the call
    // (sendAnswer()).
    if (error_code ec; socket.non_blocking(true, ec)) {
      thread.idle.notStarted();
      return;
    }
    awaitRequest(std::make_unique<OpenConnection>(std::move(socket), context, thread));
  } catch (const std::exception& e) {
    thread.idle.notStarted();
    logDropped(context, e.what());
  }
}

}  // namespace web
