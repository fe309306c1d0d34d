#include "web/run_handler.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/asio_names.hpp"
#include "web/own_answers.hpp"
#include "web/request_impl.hpp"

namespace web {

namespace {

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

}  // namespace

bool runHandler(ConnectionContext& context, const Call& call, Request& request,
                ResponseWriter& writer) noexcept {
  try {
    call(writer, request);
    return true;
  } catch (const std::exception& e) {
    logHandlerFailure(context, RequestAccess::impl(request).target, " failed: ", e.what());
  } catch (...) {
    logHandlerFailure(context, RequestAccess::impl(request).target,
                      " failed: not a standard exception");
  }
  return false;
}

awaitable<bool> runOnWorkers(ConnectionContext& context, const Call& call, Request& request,
                             ResponseWriter& writer) {
  if (!context.backlog.admit(call.estimate())) {
    // Too much work waits already: the client may ask again later, on this
    // connection (RFC 9110 15.6.4, 10.2.3).
    answerBusy(writer, context.backlog.retryAfter());
    co_return true;
  }
  struct Admitted {
    WorkerBacklog& backlog;
    WorkEstimate work;
    ~Admitted() { backlog.release(work); }
  } admitted{context.backlog, call.estimate()};
  if (request.clientGone()) co_return false;
  bool handled = false;
  co_await onWorkers(context.workers, [&] {
    if (!request.clientGone()) handled = runHandler(context, call, request, writer);
  });
  co_return handled && !RequestAccess::impl(request).clientLeft;
}

// The target is logged as it came, visible ASCII alone (the head reader
// saw to that), so that it cannot forge a line of its own. Nothing is
// allocated: the failure may be the lack of memory.
void logHandlerFailure(ConnectionContext& context, std::string_view target, std::string_view what,
                       std::string_view detail) noexcept {
  constexpr std::size_t kShown = 200;
  FixedLogLine line;
  line << "http: handler for " << target.substr(0, kShown) << (target.size() > kShown ? "..." : "")
       << what << detail;
  context.log(line.line());
}

}  // namespace web
