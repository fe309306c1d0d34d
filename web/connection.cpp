#include "web/connection.hpp"

#include <algorithm>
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
#include "web/asio_names.hpp"
#include "web/body_decoder.hpp"
#include "web/input_buffer.hpp"
#include "web/limits.hpp"
#include "web/open_connection.hpp"
#include "web/own_answers.hpp"
#include "web/request_head.hpp"
#include "web/request_impl.hpp"
#include "web/response_head.hpp"
#include "web/run_handler.hpp"
#include "web/url.hpp"

namespace web {
namespace {

using namespace asio::experimental::awaitable_operators;

// How reading a request's head or body ended.
struct Read {
  enum class Kind {
    Ok,
    Refused,  // `refusal` says why, and how it is answered
    Gone,     // the client closed or reset the connection: dropped unanswered
  };
  constexpr Read() noexcept = default;
  explicit constexpr Read(Refusal r) noexcept : kind(Kind::Refused), refusal(r) {}
  static constexpr Read gone() noexcept {
    Read r;
    r.kind = Kind::Gone;
    return r;
  }
  Kind kind = Kind::Ok;
  Refusal refusal{};  // when Refused

  bool ok() const noexcept { return kind == Kind::Ok; }
};

// What the input buffered so far says of a head: `decided` once it is read
// or refused (`read` says which), not while it needs more bytes.
struct HeadSoFar {
  bool decided = false;
  Read read{};
};

// How a request ends for its connection.
enum class Outcome {
  KeepAlive,
  Close,
  CloseLingering,  // after a lingering read: the client may still be sending
  Drop,            // at once, unanswered: the client has gone or the handler failed
};

// How the answer made in the exchange goes out, and what follows it.
struct Reply {
  Outcome then = Outcome::KeepAlive;
  bool headOnly = false;  // the answer to HEAD: its head alone
};

// A run of requests on a connection, from the first bytes of one to the
// moment nothing more is left to read. It lasts no longer than the
// OpenConnection it serves, which it refers to.
class Connection final {
 public:
  explicit Connection(OpenConnection& open)
      : open_(open),
        socket_(open.socket),
        context_(open.context),
        input_(kInputLimit),
        share_(open.context.budget) {}

  // serveRequests.
  static awaitable<std::unique_ptr<OpenConnection>> serve(Begun begun);

 private:
  void takeFirstBytes(std::size_t n);
  // What answers a request: its route's handler, the server itself (the
  // answer already written: OPTIONS *, a redirect, 404, a failed
  // precondition), or a refusal.
  struct Routed {
    enum class By { Handler, Server, Refusal } by;
    const Route* handler = nullptr;  // by Handler
    Refusal refusal{};               // by Refusal
  };

  awaitable<Reply> handle();
  HeadSoFar parseHead();
  awaitable<Read> readHead();
  Routed route();
  awaitable<Read> readFormBody(bool& sentContinue);
  void logSemicolonQuery();
  awaitable<bool> skipRestOfBody(bool sentContinue);
  Outcome sendAnswer(Reply reply);
  bool sending() const noexcept;
  awaitable<Outcome> sendRest(Outcome then);
  Reply refuse(Refusal refusal);
  Reply refuse(const Read& read);
  awaitable<void> lingeringClose();
  std::size_t budgeted(std::size_t more) const noexcept;
  awaitable<Read> reserveFormRoom();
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
  std::size_t formRoom_ = 0;            // of it, taken for the form body being read
};

// Serves requests until the connection ends or waits, empty, for its next
// request. The run of requests lasts in a scope of its own, which ends
// before the connection is handed back to wait. Out of memory or the like:
// only this connection is lost, its socket closed with it, and the line
// saying so is built without allocating.
awaitable<std::unique_ptr<OpenConnection>> Connection::serve(Begun begun) {
  std::unique_ptr<OpenConnection> open = std::move(begun.open);
  bool awaitsRequest = false;
  try {
    Connection c(*open);
    c.takeFirstBytes(begun.firstBytes);
    Outcome outcome = Outcome::KeepAlive;
    while (outcome == Outcome::KeepAlive) {
      c.exchange_ = c.open_.thread.spares.take();
      c.requestImpl().clientSocket = c.socket_.native_handle();
      c.headParser_.reset();
      // Handle the request, then send its answer: written at once when the
      // socket takes it whole, as it usually does.
      outcome = c.sendAnswer(co_await c.handle());
      if (c.sending()) outcome = co_await c.sendRest(outcome);
      c.open_.thread.spares.give(std::move(c.exchange_));
      // The form's room, and whatever else the exchange held, go back now.
      c.formRoom_ = 0;
      c.share_.set(c.budgeted(0));
      if (outcome != Outcome::KeepAlive) break;
      // Idle between requests: the connection waits without this
      // coroutine, holding no buffer and no answer.
      if (c.input_.size() == 0) {
        awaitsRequest = true;
        break;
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
    if (!awaitsRequest) {
      error_code ignored;
      c.socket_.shutdown(tcp::socket::shutdown_both, ignored);
      c.socket_.close(ignored);
    }
  } catch (const std::exception& e) {
    awaitsRequest = false;
    logDropped(open->context, e.what());
  } catch (...) {
    awaitsRequest = false;
    logDropped(open->context, "not a standard exception");
  }
  if (awaitsRequest) co_return std::move(open);
  co_return nullptr;
}

// One request, in the order its parts arrive: its head, its route, its form
// body, its handler. The answer is left in the exchange, with how it goes
// out; nothing when the client has gone or the handler failed, and the
// connection is dropped. A step that usually finishes at once is a plain
// call, its wait awaited only when it has to: with the head, the form body
// and an inline handler each awaited as a coroutine of its own, /pippo took
// 7,765 instructions per answer rather than 6,450 and /natale 9,175 rather
// than 7,877 (bench/load/answer_instructions.py).
awaitable<Reply> Connection::handle() {
  // A request usually arrives whole: its head is read without a wait.
  HeadSoFar head = parseHead();
  if (!head.decided) head.read = co_await readHead();
  if (!head.read.ok()) co_return refuse(head.read);
  body_.start(facts_.framing, facts_.contentLength);

  const Routed routed = route();
  if (routed.by == Routed::By::Refusal) co_return refuse(routed.refusal);
  bool sentContinue = false;
  if (routed.by == Routed::By::Handler) {
    requestImpl().prepareFormBody(body_.lengthRemaining());
    // Most requests have no body: no read to wait for, nor a step to await.
    if (!body_.done()) {
      const Read body = co_await readFormBody(sentContinue);
      if (!body.ok()) co_return refuse(body);
    }
    // Readied on this thread: the route may read the request to decide
    // where its handler runs.
    const Call call = routed.handler->prepare(request());
    if (call.prepareFailed()) {
      logHandlerFailure(context_, requestImpl().target,
                        ": readying it threw; it runs on the worker pool");
    }
    // A worker's answer comes back through the thread's queue anyway.
    const bool handled = call.dispatch() == Dispatch::Worker
                             ? co_await runOnWorkers(context_, call, request(), writer())
                             : runHandler(context_, call, request(), writer());
    if (!handled) co_return Reply{Outcome::Drop};
    // The form has been read: what it holds is counted as it is from now.
    formRoom_ = 0;
  }
  logSemicolonQuery();

  bool close = !facts_.keepAlive || equalsIgnoreCase(writer().header("Connection"), "close");
  if (!close && !body_.done() && !co_await skipRestOfBody(sentContinue)) close = true;
  // Unread bytes at close would make the kernel reset the connection.
  const bool linger = !body_.done() || input_.size() != 0;
  const Outcome then =
      !close ? Outcome::KeepAlive : (linger ? Outcome::CloseLingering : Outcome::Close);
  co_return Reply{then, requestImpl().method == "HEAD"};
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

// Takes, before any of a form body's bytes are read, the room its form may
// come to hold with the reads that bring it: the body's length is known, or
// else the most a form may keep. Connections wait for their form's room in
// the order they asked, holding no more than their head meanwhile; once
// admitted, a body is read to its end without waiting on anyone, so that
// admitted bodies finish and give their room to the next. A form that could
// never fit is refused at once.
awaitable<Read> Connection::reserveFormRoom() {
  const std::size_t growth = input_.grownCapacity(kInputLimit, kReadSize) - input_.capacity();
  const std::size_t need = budgeted(growth + kReadSize + requestImpl().formRoom());
  if (need > context_.budget.limit()) co_return Read{Refusal::FormOverBudget};
  share_.set(budgeted(0));
  const bool room =
      co_await share_.raise(need, std::chrono::steady_clock::now() + context_.bodyTimeout);
  if (!room) co_return Read{Refusal::NoRoomForBody};
  formRoom_ = need;
  co_return Read{};
}

// Moves the first bytes of a request into a buffer, with what else the
// socket already holds, as far as one read of kIdleBufferMax takes. A
// browser's head is longer than the idle read: read now, it is parsed
// whole rather than after a timed wait for the rest. Left to that wait,
// /pippo asked with a browser's 476 bytes of header fields took 25,320
// instructions per answer rather than 12,592 and /natale 26,767 rather
// than 14,015 (bench/load/answer_instructions.py --browser); heads that
// fit the idle read are not touched (6,450 and 7,877 either way).
void Connection::takeFirstBytes(std::size_t n) {
  const asio::mutable_buffer room = input_.prepare(kIdleBufferMax);
  std::memcpy(room.data(), open_.firstBytes.data(), n);
  input_.commit(n);
  if (n < open_.firstBytes.size()) return;
  // A failure shows again at the next read.
  error_code ec;
  input_.commit(socket_.read_some(input_.prepare(kIdleBufferMax - n), ec));
}

// Reads the head from the buffered input, as far as it goes.
HeadSoFar Connection::parseHead() {
  const HeadResult head = headParser_.parse(unparsed(), requestImpl(), facts_);
  input_.consume(head.consumed);
  switch (head.kind) {
    case HeadResult::Kind::Done:
      return HeadSoFar{true, Read{}};
    case HeadResult::Kind::Refused:
      return HeadSoFar{true, Read{head.refusal}};
    case HeadResult::Kind::NeedMore:
      break;
  }
  return HeadSoFar{};
}

// Reads the rest of a head whose first bytes have come: it must be complete
// within the head timeout of now.
awaitable<Read> Connection::readHead() {
  const auto deadline = std::chrono::steady_clock::now() + context_.headTimeout;
  while (true) {
    const error_code ec = co_await readMoreBy(deadline);
    if (ec == asio::error::timed_out) co_return Read{Refusal::HeadTimedOut};
    if (ec == asio::error::no_memory) co_return Read{Refusal::NoRoomForHead};
    // A head cut short by the client's end of input is dropped, as if reset.
    if (ec) co_return Read::gone();
    if (const HeadSoFar head = parseHead(); head.decided) co_return head.read;
  }
}

// Decides what answers the request: the server itself (OPTIONS *, a
// redirect to the clean path, 404, a precondition that fails), or the
// handler of the route returned.
Connection::Routed Connection::route() {
  const Request::Impl& rq = requestImpl();
  if (rq.target == "*") {
    answerOptionsStar(writer());
  } else if (rq.method != "CONNECT" && !isCleanPath(rq.path)) {
    const bool withBody = rq.method == "GET" || rq.method == "HEAD";
    if (!answerRedirect(writer(), cleanPath(rq.path), rq.rawQuery, withBody)) {
      return Routed{Routed::By::Refusal, nullptr, Refusal::LocationTooLong};
    }
  } else if (const Route* found = context_.router.find(rq.path); found != nullptr) {
    // Preconditions are evaluated only where the request would succeed
    // without them, before its body is read or its handler runs (RFC 9110,
    // 13.2.1): a redirect, a 404 or a refusal comes first. An answer in
    // their place leaves the body as a 404 does, skipped or closed on.
    const int failed = facts_.preconditions.failedStatus(rq.method);
    if (failed == 0) return Routed{Routed::By::Handler, found};
    answerPreconditionFailed(writer(), failed);
  } else {
    answerNotFound(writer());
  }
  return Routed{Routed::By::Server};
}

// For a request with a body: reads it into the request when form values
// may come from it (the request knows from prepareFormBody). A chunked body
// that nobody reads is skipped now if it is short, so that broken framing
// is refused before a handler runs.
awaitable<Read> Connection::readFormBody(bool& sentContinue) {
  Request::Impl& rq = requestImpl();
  if (rq.wantsBody()) {
    // Admitted before the client is asked for the body.
    const Read room = co_await reserveFormRoom();
    if (!room.ok()) co_return room;
    if (facts_.expectContinue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
      if (ec) co_return Read::gone();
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
      co_return Read{Refusal::BadChunk};
    }
    if (step.kind == BodyDecoder::Step::Kind::NeedMore) {
      // A body may pause, but not for longer than the body timeout.
      const error_code ec =
          co_await readMoreBy(std::chrono::steady_clock::now() + context_.bodyTimeout);
      // A body cut short by the client's end of input is answered; the
      // client may still be reading.
      if (ec == asio::error::eof) co_return Read{Refusal::BodyEnded};
      if (ec == asio::error::timed_out) co_return Read{Refusal::BodyPaused};
      if (ec == asio::error::no_memory) co_return Read{Refusal::NoRoomForBody};
      if (ec) co_return Read::gone();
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
  const std::size_t growth = input_.grownCapacity(kInputLimit, kReadSize) - input_.capacity();
  if (formRoom_ != 0) {
    // A form body's reads were granted with its room; past it, what the
    // reads hold is taken by force rather than waited for.
    share_.set(std::max(formRoom_, budgeted(growth + want)));
  } else {
    // What the connection holds is counted first, such as the fields of a
    // head parsed since its last read, so that others see it while this
    // waits. The read's room is taken before the read: the buffer's growth
    // and the bytes that may come. The socket is not read while there is
    // none.
    share_.set(budgeted(0));
    const bool room = co_await share_.raise(budgeted(growth + want), deadline);
    if (!room) co_return asio::error::no_memory;
  }
  {
    asio::steady_timer timer(socket_.get_executor(), deadline);
    auto result = co_await (readMore() || timer.async_wait(kTuple));
    if (result.index() == 1) co_return asio::error::timed_out;
    const error_code ec = std::get<0>(result);
    if (ec) co_return ec;
  }
  // What did not come is given back. Others' reads that were under way when
  // the budget ran out may have taken it past its limit: what was read is
  // then parsed only once they have given some back; an admitted form body
  // goes on, as what it holds was granted.
  share_.set(std::max(formRoom_, budgeted(0)));
  bool parse = true;
  if (formRoom_ == 0 && share_.held() != 0 && context_.budget.overdrawn()) {
    parse = co_await context_.budget.waitUntilWithin(deadline);
  }
  co_return parse ? error_code{} : error_code(asio::error::no_memory);
}

// Makes the answer's head and writes head and body as far as the socket
// takes them now; the rest, in the exchange's unsent, waits for the socket
// (sendRest). No answer at all for a client that has gone.
Outcome Connection::sendAnswer(Reply reply) {
  exchange_->unsent = {};
  if (reply.then == Outcome::Drop) return Outcome::Drop;
  std::string& head = exchange_->head;
  std::array<asio::const_buffer, 2>& unsent = exchange_->unsent;
  buildResponseHead(head, writer(), reply.then != Outcome::KeepAlive, facts_.version == 10);
  const bool withBody = bodyAllowed(writer().status()) && !reply.headOnly;
  unsent = {asio::buffer(head), withBody ? asio::buffer(writer().body()) : asio::const_buffer()};
  // An answer usually fits the socket's send buffer: written at once, the
  // connection goes on to wait for its next request without a turn of the
  // event loop in between. Only what does not fit waits for the socket.
  // Always waiting instead, /pippo took 8,972 instructions per answer rather
  // than 6,059 (bench/load/answer_instructions.py).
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
  return reply.then;
}

// Whether what sendAnswer() left of the answer waits for the socket.
bool Connection::sending() const noexcept { return asio::buffer_size(exchange_->unsent) != 0; }

// Writes what sendAnswer() left, waiting for the socket to take it.
// Meanwhile the connection holds the answer alone, and the memory budget
// counts it.
awaitable<Outcome> Connection::sendRest(Outcome then) {
  requestImpl() = Request::Impl{};
  formRoom_ = 0;
  input_.shrink_to_fit();
  share_.set(budgeted(0));
  auto [ec, n] = co_await asio::async_write(socket_, exchange_->unsent, kTuple);
  co_return ec ? Outcome::Drop : then;
}

// The server's own answer to a request it cannot serve, made in the
// exchange; the connection is closed after it, lingering. Even a refused
// HEAD gets its explanation: its head may be unreadable.
Reply Connection::refuse(Refusal refusal) {
  answerRefusal(writer(), refusal);
  return Reply{Outcome::CloseLingering, false};
}

// The answer to a read that failed; none when its client has gone.
Reply Connection::refuse(const Read& read) {
  if (read.kind == Read::Kind::Gone) return Reply{Outcome::Drop};
  return refuse(read.refusal);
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

awaitable<std::unique_ptr<OpenConnection>> serveRequests(Begun begun) {
  return Connection::serve(std::move(begun));
}

}  // namespace web
