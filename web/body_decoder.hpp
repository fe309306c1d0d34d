#pragma once

// Reading a request body as it arrives, framed by Content-Length or by the
// chunked coding (RFC 9112, 6 and 7.1), without ever holding more than one
// chunk-size line or trailer line of it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "web/line_scanner.hpp"
#include "web/request_head.hpp"

namespace web {

class BodyDecoder {
 public:
  struct Step {
    enum class Kind { Progress, NeedMore, Done, Malformed };
    Kind kind = Kind::NeedMore;
    std::size_t consumed = 0;  // bytes of the input read, body and framing alike
    std::string_view data;     // body bytes among them, a view into the input
  };

  void start(BodyFraming framing, std::uint64_t contentLength);

  // Decodes from the start of `input`: at most one piece of body data per
  // call, after any framing before it. NeedMore consumes nothing: the caller
  // keeps the input and calls again with more appended, and the line waited
  // for is read on from where it stopped.
  Step next(std::string_view input);

  bool done() const noexcept { return state_ == State::Done; }
  // Body bytes still to come when the length is known in advance.
  std::optional<std::uint64_t> lengthRemaining() const noexcept;
  // Body bytes decoded so far.
  std::uint64_t seen() const noexcept { return seen_; }

 private:
  enum class State { Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Done };

  Step chunkSize(std::string_view input);
  Step trailer(std::string_view input);
  Step data(std::string_view input, State after);

  State state_ = State::Done;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;  // of the body, or of the current chunk
  std::uint64_t seen_ = 0;
  std::size_t trailerBytes_ = 0;
  LineScanner line_;  // a chunk-size or trailer line
};

}  // namespace web
