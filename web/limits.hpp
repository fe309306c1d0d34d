#pragma once

// Every bound the HTTP layer puts on what a client may make it hold or wait
// for, in one place. Together they cap a connection's memory: a request head,
// a chunk-size line or a trailer line is buffered whole, and nothing else of
// the input is kept unparsed.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace web {

// A request head (request line and header fields, up to the empty line) may
// be this large; past it the request is answered with 431.
inline constexpr std::size_t kHeadLimit = (std::size_t{1} << 20) + 4096;
// A chunk-size line with its extensions (RFC 9112, 7.1.1), without its CRLF.
inline constexpr std::size_t kChunkLineLimit = std::size_t{16} << 10;
// The trailer section of a chunked body, read and dropped line by line.
inline constexpr std::size_t kTrailerLimit = kHeadLimit;
// How much a connection reads from its socket at once.
inline constexpr std::size_t kReadSize = std::size_t{64} << 10;
// The most unparsed input a connection ever holds: one head, line or
// trailer section at its limit, plus one read. The buffer grows to it in
// steps, with what arrived (web/input_buffer.hpp).
inline constexpr std::size_t kInputLimit = kHeadLimit + kReadSize;

// How much of a body form values may come from: a url-encoded body is
// read up to this much, and the fields of a multipart one kept within this
// budget.
inline constexpr std::size_t kMaxUrlEncodedBody = std::size_t{10} << 20;
inline constexpr std::size_t kMaxMultipartMemory = std::size_t{32} << 20;
// A multipart part's head is held whole until its empty line, and a
// delimiter line may end in padding that is read past before the line can be
// told from data: both within these, so that a head or a padding that never
// ends cannot grow without bound. Past either, no further values are read
// from the body.
inline constexpr std::size_t kMaxPartHeaders = std::size_t{64} << 10;
inline constexpr std::size_t kMaxBoundaryPadding = 1024;

// Unread body left after a handler is skipped up to this much so that the
// connection can be kept; past it the connection is closed.
inline constexpr std::uint64_t kMaxDrain = std::uint64_t{256} << 10;

// When descriptors run short, the oldest idle connections are closed; one
// on which a request's first bytes already wait is kept. At most this many
// are looked at for each descriptor wanted (a system call each).
inline constexpr std::size_t kIdleCloseTries = 16;

// An idle connection waits for its next request holding only this many
// bytes for the first ones to come, inside what lasts of the connection:
// ten thousand idle connections take about 6 MB in all. Most requests of a benchmark or a script
// fit whole; a browser's go on in a buffer taken when they come.
inline constexpr std::size_t kIdleReadSize = 96;
// The buffer a request's first bytes go to, read at once when they come:
// one first step of the input buffer (web/allocation.hpp).
inline constexpr std::size_t kIdleBufferMax = std::size_t{4} << 10;

// Descriptors kept for what else the process opens (listeners, event loops,
// standard streams): a thread's connections count as near the descriptor
// limit at its share of the rest, and its idle ones are then reclaimed.
inline constexpr std::size_t kSpareDescriptors = 32;
// A network thread keeps descriptors of its own (its event loop's epoll,
// eventfd and timerfd, and its listener); one is started only while each
// would still have room for kLeastConnectionsPerThread connections, so that
// a low descriptor limit on a machine of many CPUs leaves room to serve.
inline constexpr std::size_t kNetworkThreadDescriptors = 4;
inline constexpr std::size_t kLeastConnectionsPerThread = 16;

// After a flood, freed memory goes back to the system once this many
// connections have closed (and half of them): a few hundred idle
// connections' worth, below which a walk through the heaps gains little.
// Each network thread counts its own, against its share of this, at least
// kLeastReleaseAfterClosed: a flood spread over many threads is still given
// back.
inline constexpr std::size_t kReleaseAfterClosed = 256;
inline constexpr std::size_t kLeastReleaseAfterClosed = 16;

// The network threads keep, all together, at most this many coroutines
// parked between the requests they serve (a few hundred bytes each), and
// the exchanges (request, answer and their buffers) of this many finished
// requests for their next ones; each thread its share, at least
// kLeastCachedPerThread of each. A share covers the requests one turn of a
// thread's loop serves together; the total, what two threads kept each
// before, does not grow with the threads. A kept exchange holds at most
// kSpareExchangeBytes of buffers, enough for a page or a usual picture:
// together at most 2 MiB, or 16 KiB times 8 a thread past 16 threads.
inline constexpr std::size_t kParkedRunners = 128;
inline constexpr std::size_t kMaxSpareExchanges = 128;
inline constexpr std::size_t kLeastCachedPerThread = 8;
inline constexpr std::size_t kSpareExchangeBytes = std::size_t{16} << 10;

// A request head must be complete within this time of its first byte, so
// that a trickling client cannot hold a head buffer forever. Idle keep-alive
// connections, which have sent nothing of a next request, have no limit.
inline constexpr std::chrono::seconds kHeadTimeout{60};
// The body of a request must go on arriving: a connection that has waited
// this long for the next byte of a body it is reading is answered 408, so
// that a head followed by no body cannot hold its memory forever.
inline constexpr std::chrono::seconds kBodyTimeout{60};
// How long a closing connection keeps reading what the client still sends,
// so that the client gets the answer rather than a reset.
inline constexpr std::chrono::milliseconds kLingerTime{500};

// What a connection holds (input buffer, request, answer) without asking the
// server's memory budget: an idle buffer and a usual request's exchange, so
// that usual requests never wait. What it holds past this is counted.
inline constexpr std::size_t kUnbudgetedBytes = std::size_t{16} << 10;
// The memory budget is what the process may use less a quarter of it and
// this much: room for what the budget does not count (code, thread stacks,
// each connection's first kUnbudgetedBytes, the worker pool's canvases and
// pictures) and for the allocator's free lists and fragmentation, which grow
// with what the requests held.
inline constexpr std::size_t kServerOwnMemory = std::size_t{32} << 20;
// A connection that has waited this long (its head's or body's time limit)
// for room in the memory budget is answered 503, and told to come back after
// this many seconds.
inline constexpr int kBusyRetryAfterSeconds = 5;

// The longest Location a redirect to a request's clean path may carry; past
// it the request is answered 414. RFC 9110, 4.1 asks every recipient to
// handle URIs of 8000 octets: a longer one might not be followed anyway, and
// the answer, with its escaped body, stays within a few tens of kB for a
// client that does not read it.
inline constexpr std::size_t kMaxRedirectLocation = 8000;

// The work taken by the worker pool and not yet finished, queued or
// running, may add up to this much per worker thread, as the routes
// estimate it; past it a request for more is answered 503 at once with a
// Retry-After, and its connection kept. The largest jobs the routes send
// there take some 25 ms each here, so four seconds hold about 160 of them
// per worker: 256 clients each waiting for one (6.4 s of work for two
// workers) are all queued and served in turn, as a client that waits costs
// nothing meanwhile, while a refused client that asks again at once costs a
// network thread a request each time. A flood cannot queue minutes of work,
// and once it stops the queue drains within the bound.
inline constexpr std::chrono::seconds kWorkerBacklog{4};

// Stacks of the network and the worker threads: the network threads run
// their coroutines on the heap, and no handler nests deeply (every route is
// served with a 64 KiB stack); several times that, rather than the default
// of 8 MiB of address space a thread.
inline constexpr std::size_t kNetworkThreadStack = std::size_t{256} << 10;
inline constexpr std::size_t kWorkerThreadStack = std::size_t{512} << 10;

// Log lines waiting for a slow standard error; past this, lines are dropped
// and counted rather than holding up the server.
inline constexpr std::size_t kLogQueueLines = 1024;
// A line about a failure is built in place, without allocating, and cut to
// this many bytes: room for a 200-byte target and the reason.
inline constexpr std::size_t kFixedLogLineSize = 512;

}  // namespace web
