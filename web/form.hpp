#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/limits.hpp"
#include "web/line_scanner.hpp"

namespace web {

using FormValues = std::vector<std::pair<std::string, std::string>>;

// Appends the pairs of a url-encoded text ("a=1&b=x+y"): pairs split on "&"
// only, a pair holding ";" or a malformed escape is dropped, "+" is a space.
void parseQuery(std::string_view query, FormValues& out);

enum class FormBody { None, UrlEncoded, Multipart };

// Reads a url-encoded body as it streams by into the pairs parseQuery would
// give for the whole of it, holding only the pairs decoded so far: no byte
// of the body is kept as it came. A body longer than `limit` gives no pairs
// at all; its bytes past the limit are not wanted.
class UrlEncodedParser {
 public:
  // `expected`: the body's length when known, which no value can pass.
  void start(std::size_t limit = kMaxUrlEncodedBody, std::size_t expected = SIZE_MAX);
  void feed(std::string_view data);
  // True while more of the body may still give values.
  bool wantsMore() const noexcept { return seen_ <= limit_; }
  // The pairs, the last one ended by the body's end, moved out.
  FormValues takeValues();
  void clear();
  // About what the pairs decoded so far hold.
  std::size_t heldBytes() const noexcept;

 private:
  void append(std::string_view plain);
  void endPair();

  std::size_t limit_ = 0;
  std::size_t expected_ = SIZE_MAX;
  std::size_t seen_ = 0;
  bool inValue_ = false;   // past the pair's first '='
  bool dropped_ = false;   // the pair holds ';' or a malformed escape
  bool started_ = false;   // the pair has a byte
  int escapeDigits_ = -1;  // hex digits read of a '%' escape; -1 outside one
  int escapeValue_ = 0;
  std::string key_;
  std::string value_;
  std::size_t keptBytes_ = 0;  // what the strings of values_ hold
  FormValues values_;
};

// Which kind of form body a request carries. For multipart the boundary is
// stored in `boundary`.
FormBody formBodyKind(std::string_view method, std::string_view contentType, std::string& boundary);

// Reads a multipart/form-data body as it streams by, keeping only the values
// of plain fields (parts with a name and no file name) within a memory budget;
// file parts are skipped. Stops gathering at the closing delimiter, or at the
// first malformed part or exhausted budget, keeping the values read by then.
class MultipartParser {
 public:
  void start(std::string_view boundary, std::size_t memoryLimit = kMaxMultipartMemory);
  void feed(std::string_view data);
  // True when no further input can add a value.
  bool finished() const noexcept { return state_ == State::Done || state_ == State::Failed; }
  const FormValues& values() const noexcept { return values_; }
  // The values kept so far, moved out: the parser holds them no longer.
  FormValues takeValues() noexcept;
  void clear();
  // About what the parser's buffers and the values kept so far hold.
  std::size_t heldBytes() const noexcept;

 private:
  enum class State { Preamble, Headers, Body, Done, Failed };

  bool stepPreamble();
  bool stepHeaders();
  bool stepBody();
  void beginPart(std::string_view headers);
  void emit(std::string_view data);
  void endPart();

  State state_ = State::Done;
  std::string dashBoundary_;  // "--" boundary
  std::string delimiter_;     // line break, "--", boundary
  std::string nl_;            // "\r\n", or "\n" for senders that use bare line feeds
  std::string pending_;       // input not yet consumed
  bool skippingLine_ = false;
  // The line being read in the preamble or a part's head: where it starts in
  // pending_, and how far it has been looked at.
  LineScanner line_{LineScanner::Ends::Lf};
  std::size_t lineStart_ = 0;
  std::size_t prefixChecked_ = 0;  // of a preamble line, against "--" boundary
  bool afterLineBreak_ = true;     // the part's head so far ends in a line break
  std::size_t budget_ = 0;
  std::size_t keptBytes_ = 0;  // what the strings of values_ hold
  bool keepPart_ = false;
  std::string name_;
  std::string value_;
  FormValues values_;
};

}  // namespace web
