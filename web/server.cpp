#include "web/server.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "web/ascii.hpp"
#include "web/request_impl.hpp"
#include "web/sniff.hpp"
#include "web/url.hpp"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A request head may be this large; bigger ones are answered with 431.
constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;
// Unread body left after a handler is skipped up to this much so that the
// connection can be kept; past it the connection is closed.
constexpr std::uint64_t kMaxDrain = 256 << 10;
// Buffer space for reading bodies, and what an idle connection may keep.
constexpr std::size_t kBodyReadSize = 64 << 10;
// Kept small: ten thousand idle connections must fit in a few tens of MB.
constexpr std::size_t kIdleBufferMax = 4 << 10;
constexpr std::size_t kIdleBodyMax = 4 << 10;
// A request head that has started to arrive must be complete within this
// time, so that a trickling client cannot hold a large head buffer forever.
// Idle keep-alive connections have no such limit.
constexpr auto kHeadTimeout = 60s;
// How long a closing connection keeps reading what the client still sends,
// so that the client gets the answer rather than a reset.
constexpr auto kLingerTime = 500ms;

// ---------------------------------------------------------------------------
// Response head pieces.

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view httpDate() {
  struct Cache {
    std::time_t second = -1;
    char text[29];
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    gmtime_r(&now, &t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7],
                  t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min,
                  t.tm_sec);
    std::copy_n(buf, sizeof cache.text, cache.text);
    cache.second = now;
  }
  return {cache.text, sizeof cache.text};
}

void appendNumber(std::string& out, std::uint64_t n) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void appendStatusLine(std::string& out, int version, int status) {
  out.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") {
    out.append("status code ");
    appendNumber(out, static_cast<std::uint64_t>(status));
  } else {
    out.append(reason);
  }
  out.append("\r\n");
}

// Header values cannot carry line breaks onto the wire.
void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  const std::size_t start = out.size();
  out.append(value);
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
  out.append("\r\n");
}

bool bodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// The request parser: the head goes straight into the Request, and each piece
// of body to the Request's form sink or nowhere, so that memory stays flat
// however long the body is.

class RequestParser : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request::Impl& request) : request_(request) {}

  Request::Impl* sink = nullptr;  // null: body bytes are dropped
  std::uint64_t seen = 0;         // body bytes gone by
  int version = 0;                // 10 or 11

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int v,
                       beast::error_code& ec) override {
    version = v;
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;  // requests only
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    request_.headers.emplace_back(std::string(name.data(), name.size()),
                                  std::string(trimmed({value.data(), value.size()})));
    ec = {};
  }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    take(body);
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    take(body);
    ec = {};
    return body.size();
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  void take(beast::string_view body) {
    if (sink != nullptr) sink->takeBody({body.data(), body.size()});
    seen += body.size();
  }

  Request::Impl& request_;
};

using Parser = RequestParser;

bool isParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// Accept failures that pass by themselves: out of descriptors, buffers or
// memory, or a connection that went away before it was taken.
bool isTemporaryAcceptError(const beast::error_code& ec) {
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

std::string formatDelay(std::chrono::milliseconds d) {
  if (d >= 1s && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// What every connection shares; read-only once serving starts.
struct Shared {
  const Router& router;
  LogSink log;
  asio::thread_pool& workers;
};

// ---------------------------------------------------------------------------
// One connection: reads a request, answers it, and again while kept alive.

class Connection {
 public:
  Connection(tcp::socket socket, Shared& shared) : socket_(std::move(socket)), shared_(shared) {}

  awaitable<void> run();

 private:
  enum class Outcome { KeepAlive, Close, CloseLingering, Drop };

  awaitable<Outcome> serveOne();
  awaitable<beast::error_code> readSlowHead();
  awaitable<beast::error_code> readBody(std::uint64_t limit);
  awaitable<Outcome> sendError(int status, std::string_view detail = {});
  awaitable<Outcome> send(int version, bool head, bool close);
  awaitable<void> lingeringClose();
  bool runHandler(const Call& call);
  void redirect(std::string_view cleaned, std::string_view method);
  void releaseIdleMemory();
  void startRequest();

  tcp::socket socket_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Request request_;
  ResponseWriter writer_;
  std::string head_;
};

awaitable<void> Connection::run() {
  Outcome outcome = Outcome::KeepAlive;
  while (outcome == Outcome::KeepAlive) {
    if (buffer_.size() == 0) {
      // Idle between requests: wait holding no parser and little buffer.
      releaseIdleMemory();
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
      if (ec) co_return;
    }
    outcome = co_await serveOne();
  }
  if (outcome == Outcome::CloseLingering) co_await lingeringClose();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void Connection::releaseIdleMemory() {
  parser_.reset();
  if (buffer_.capacity() > kIdleBufferMax) buffer_.shrink_to_fit();
  // Swapped with fresh ones: assigning an empty string would keep the buffer.
  if (writer_.body().capacity() > kIdleBodyMax) {
    ResponseWriter fresh;
    std::swap(writer_, fresh);
  }
  if (head_.capacity() > kIdleBufferMax) std::string().swap(head_);
}

void Connection::startRequest() {
  Request::Impl& rq = request_.impl();
  if (rq.formBody != FormBody::None) {
    request_ = Request();  // drops form buffers, which may be large
  } else {
    rq.clear();
  }
  writer_.reset();
}

awaitable<beast::error_code> Connection::readSlowHead() {
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_after(kHeadTimeout);
  auto result = co_await (http::async_read_header(socket_, buffer_, *parser_, kTuple) ||
                          timer.async_wait(kTuple));
  if (result.index() == 1) co_return beast::error_code(asio::error::timed_out);
  co_return std::get<0>(std::get<0>(result));
}

// Reads body into the parser's sink until the body ends, the sink wants no
// more, or `limit` more bytes have gone by.
awaitable<beast::error_code> Connection::readBody(std::uint64_t limit) {
  Parser& body = *parser_;
  const std::uint64_t start = body.seen;
  parser_->eager(true);
  if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
  while (!parser_->is_done() && body.seen - start <= limit &&
         (body.sink == nullptr || body.sink->wantsBody())) {
    auto [ec, n] = co_await http::async_read_some(socket_, buffer_, *parser_, kTuple);
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

awaitable<Connection::Outcome> Connection::serveOne() {
  startRequest();
  parser_.emplace(request_.impl());
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);  // bodies are streamed, never held whole

  {
    auto [ec, n] = co_await http::async_read_some(socket_, buffer_, *parser_, kTuple);
    if (!ec && !parser_->is_header_done()) ec = co_await readSlowHead();
    if (ec) {
      if (ec == http::error::header_limit) co_return co_await sendError(431);
      if (isParseError(ec) && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        co_return co_await sendError(400);
      }
      co_return Outcome::Drop;
    }
  }

  Request::Impl& rq = request_.impl();
  const int version = parser_->version;
  if (rq.headerCount("Transfer-Encoding") != 0) {
    // Only a plain "chunked" is understood; anything else would leave the
    // body's end in doubt.
    if (rq.headerCount("Transfer-Encoding") > 1 ||
        !equalsIgnoreCase(rq.header("Transfer-Encoding"), "chunked")) {
      co_return co_await sendError(501, "Unsupported transfer encoding");
    }
  }
  if (!rq.parseTarget()) co_return co_await sendError(400);
  const std::size_t hosts = rq.headerCount("Host");
  if (version >= 11 && hosts == 0 && rq.method != "CONNECT") {
    co_return co_await sendError(400, "missing required Host header");
  }
  if (hosts > 1) co_return co_await sendError(400, "too many Host headers");

  bool expectContinue = false;
  if (const std::string_view expect = rq.header("Expect"); !expect.empty()) {
    if (!equalsIgnoreCase(trimmed(expect), "100-continue")) co_return co_await sendError(417);
    expectContinue = version >= 11 && !parser_->is_done();
  }
  bool sentContinue = false;
  bool close = !parser_->keep_alive();

  if (rq.target == "*" && rq.method == "OPTIONS") {
    writer_.writeHeader(200);
  } else if (rq.method != "CONNECT" && !isCleanPath(rq.path)) {
    redirect(cleanPath(rq.path), rq.method);
  } else if (const Route* route = shared_.router.find(rq.path); route == nullptr) {
    error(writer_, "404 page not found", 404);
  } else {
    rq.prepareFormBody();
    beast::error_code bodyError;
    if (rq.wantsBody() && !parser_->is_done()) {
      if (expectContinue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
        if (ec) co_return Outcome::Drop;
        sentContinue = true;
      }
      parser_->sink = &rq;
      bodyError = co_await readBody(UINT64_MAX);
      parser_->sink = nullptr;
    }
    // A chunked body can be malformed where a sized one cannot: skip what is
    // left of a short one now, so that broken framing is refused before any
    // handler runs. A longer one is answered and the connection closed.
    if (!bodyError && parser_->chunked() && !parser_->is_done() &&
        (!expectContinue || sentContinue)) {
      bodyError = co_await readBody(kMaxDrain);
    }
    if (bodyError) {
      if (isParseError(bodyError)) co_return co_await sendError(400);
      co_return Outcome::Drop;
    }
    bool handled = false;
    const Call call = route->prepare(request_);
    if (call.dispatch() == Dispatch::Worker) {
      // Runs on the worker pool; the connection resumes on its own thread.
      co_await asio::co_spawn(
          shared_.workers,
          [this, &call, &handled]() -> awaitable<void> {
            handled = runHandler(call);
            co_return;
          },
          kTuple);
    } else {
      handled = runHandler(call);
    }
    if (!handled) co_return Outcome::Drop;
  }
  if (rq.rawQuery.find(';') != std::string::npos) {
    shared_.log(logLine(
        "http: URL query contains semicolon, which is no longer a supported separator; parts of "
        "the query may be stripped when parsed; see "
        "https://url.spec.whatwg.org/#urlencoded-parsing"));
  }

  // Whatever body is left must be read past before another request can be
  // parsed: skip a little of it, close if there is more.
  bool linger = false;
  if (!parser_->is_done() && !close) {
    if (expectContinue && !sentContinue) {
      // The client may or may not send the body now; its next bytes are in doubt.
      close = true;
    } else if (const auto left = parser_->content_length_remaining(); left && *left > kMaxDrain) {
      close = true;
    } else {
      const beast::error_code ec = co_await readBody(kMaxDrain);
      if (ec || !parser_->is_done()) close = true;
    }
  }
  // Unread bytes at close would make the kernel reset the connection.
  if (!parser_->is_done() || buffer_.size() != 0) linger = true;
  if (equalsIgnoreCase(writer_.header("Connection"), "close")) close = true;

  const Outcome sent = co_await send(version, rq.method == "HEAD", close);
  if (sent == Outcome::Close && linger) co_return Outcome::CloseLingering;
  co_return sent;
}

// Runs the handler; false when it threw, and the connection is then dropped
// without an answer.
bool Connection::runHandler(const Call& call) {
  try {
    call(writer_, request_);
    return true;
  } catch (...) {
    return false;
  }
}

void Connection::redirect(std::string_view cleaned, std::string_view method) {
  std::string location;
  appendEscapedPath(cleaned, location);
  const std::string& query = request_.impl().rawQuery;
  if (!query.empty()) location.append("?").append(query);
  writer_.setHeader("Location", location);
  const bool get = method == "GET" || method == "HEAD";
  if (get) writer_.setHeader("Content-Type", "text/html; charset=utf-8");
  writer_.writeHeader(301);
  if (get) {
    std::string body = "<a href=\"";
    appendHtmlEscaped(location, body);
    body.append("\">Moved Permanently</a>.\n");
    writer_.write(body);
  }
}

awaitable<Connection::Outcome> Connection::send(int version, bool head, bool close) {
  const int status = writer_.status();
  const std::string& body = writer_.body();
  const bool withBody = bodyAllowed(status);

  head_.clear();
  appendStatusLine(head_, version, status);
  if (withBody && !body.empty() && !writer_.hasHeader("Content-Type") &&
      writer_.header("Content-Encoding").empty()) {
    appendHeader(head_, "Content-Type", detectContentType(body));
  }
  bool hasDate = false;
  for (const auto& [name, value] : writer_.headers()) {
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Connection") ||
        equalsIgnoreCase(name, "Transfer-Encoding")) {
      continue;  // the connection decides these
    }
    if (equalsIgnoreCase(name, "Date")) hasDate = true;
    appendHeader(head_, name, value);
  }
  if (!hasDate) appendHeader(head_, "Date", httpDate());
  if (withBody) {
    head_.append("Content-Length: ");
    appendNumber(head_, body.size());
    head_.append("\r\n");
  }
  if (close) {
    if (version >= 11) head_.append("Connection: close\r\n");
  } else if (version == 10) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");

  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(head_), withBody && !head ? asio::buffer(body) : asio::const_buffer()};
  // A failed write ends only this connection; nobody is told.
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
  if (ec) co_return Outcome::Drop;
  co_return close ? Outcome::Close : Outcome::KeepAlive;
}

// The server's own answer to a request it cannot serve; the connection is
// closed after it.
awaitable<Connection::Outcome> Connection::sendError(int status, std::string_view detail) {
  writer_.reset();
  std::string text = std::to_string(status);
  text.push_back(' ');
  text.append(http::obsolete_reason(static_cast<http::status>(status)));
  if (!detail.empty()) text.append(": ").append(detail);
  writer_.setHeader("Content-Type", "text/plain; charset=utf-8");
  writer_.writeHeader(status);
  writer_.write(text);
  const Outcome sent = co_await send(11, false, true);
  co_return sent == Outcome::Drop ? Outcome::Drop : Outcome::CloseLingering;
}

// Stops sending and reads what the client still sends for a short while
// before closing, so that the answer is not lost to a connection reset.
awaitable<void> Connection::lingeringClose() {
  beast::error_code ignored;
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

awaitable<void> serveConnection(tcp::socket socket, Shared& shared) {
  try {
    Connection connection(std::move(socket), shared);
    co_await connection.run();
  } catch (...) {
    // Out of memory or the like: only this connection is lost.
  }
}

// Runs a context until it is stopped. An exception thrown by a completion
// handler (say, out of memory) costs the operation it came from, not the
// thread: running resumes.
void runContext(asio::io_context& context) {
  while (true) {
    try {
      context.run();
      return;
    } catch (...) {
    }
  }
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
      : workers(options.workerThreads != 0 ? options.workerThreads
                                           : std::max(1u, std::thread::hardware_concurrency())),
        shared{router, options.log ? std::move(options.log) : LogSink(logToStderr), workers} {
    const unsigned n = options.networkThreads != 0
                           ? options.networkThreads
                           : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      // One thread per context: no locking inside it.
      contexts.push_back(std::make_unique<asio::io_context>(1));
    }
    acceptor.emplace(*contexts.front());
  }

  ~State() {
    stopAll();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    workers.join();
  }

  void stopAll() {
    for (auto& c : contexts) c->stop();
  }

  awaitable<void> acceptLoop();

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::optional<tcp::acceptor> acceptor;
  asio::thread_pool workers;
  Shared shared;
  std::vector<std::thread> threads;
  std::string address;
  std::uint16_t port = 0;
  std::mutex mutex;
  std::string failure;
};

awaitable<void> Server::State::acceptLoop() {
  asio::steady_timer timer(acceptor->get_executor());
  std::chrono::milliseconds delay{0};
  std::size_t next = 0;
  while (true) {
    asio::io_context& target = *contexts[next];
    auto [ec, socket] = co_await acceptor->async_accept(target, kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (isTemporaryAcceptError(ec)) {
        delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
        shared.log(logLine("http: Accept error: accept tcp " + address + ": " + ec.message() +
                           "; retrying in " + formatDelay(delay)));
        timer.expires_after(delay);
        co_await timer.async_wait(kTuple);
        continue;
      }
      {
        std::lock_guard lock(mutex);
        failure = "the listener on " + address + " broke: " + ec.message();
      }
      stopAll();
      co_return;
    }
    delay = 0ms;
    next = (next + 1) % contexts.size();
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // answers go out whole, no Nagle wait
    asio::co_spawn(target, serveConnection(std::move(socket), shared), asio::detached);
  }
}

Server::Server(const Router& router, ServerOptions options)
    : state_(std::make_unique<State>(router, std::move(options))) {}

Server::~Server() = default;

std::string Server::listen(std::uint16_t port) {
  State& s = *state_;
  tcp::acceptor& acceptor = *s.acceptor;
  const auto tryBind = [&](const tcp::endpoint& ep, beast::error_code& ec) {
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(ep.protocol(), ec);
    if (ec) return;
    if (ep.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return;
    acceptor.bind(ep, ec);
    if (ec) return;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  };
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::address_v6::any(), port);
  tryBind(ep, ec);
  // No IPv6 on this host: IPv4 alone.
  if (ec == asio::error::address_family_not_supported || ec == asio::error::no_protocol_option ||
      ec == boost::system::errc::address_not_available) {
    ep = tcp::endpoint(asio::ip::address_v4::any(), port);
    tryBind(ep, ec);
  }
  s.address = formatEndpoint(ep);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return "cannot listen on " + s.address + ": " + ec.message();
  }
  s.port = acceptor.local_endpoint(ec).port();
  s.address = formatEndpoint(tcp::endpoint(ep.address(), s.port));
  return {};
}

std::uint16_t Server::port() const noexcept { return state_->port; }

std::string Server::run() {
  State& s = *state_;
  if (!s.acceptor->is_open()) return "cannot serve: not listening";
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : s.contexts) guards.push_back(asio::make_work_guard(*c));
  asio::co_spawn(*s.contexts.front(), s.acceptLoop(), asio::detached);
  for (std::size_t i = 1; i < s.contexts.size(); ++i) {
    s.threads.emplace_back([&c = *s.contexts[i]] { runContext(c); });
  }
  runContext(*s.contexts.front());
  s.stopAll();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  std::lock_guard lock(s.mutex);
  return s.failure;
}

void Server::stop() { state_->stopAll(); }

void Server::serveSocket(int fd) {
  asio::io_context context(1);
  tcp::socket socket(context);
  beast::error_code ec;
  // The connection only reads, writes and shuts down, so the descriptor's
  // family does not matter.
  socket.assign(tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  asio::co_spawn(context, serveConnection(std::move(socket), state_->shared), asio::detached);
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
