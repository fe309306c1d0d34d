#include "web/form.hpp"

#include <algorithm>

#include "web/ascii.hpp"
#include "web/limits.hpp"
#include "web/url.hpp"

namespace web {
namespace {

bool isSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// A token of a media type (RFC 2045, 5.1), which allows more than HTTP's.
bool isMimeTokenChar(char c) {
  // A plain char may be signed, so the range is tested on the unsigned byte: 0xC3 becomes 195 and
  // is refused either way.
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7f && !isSpecial(c);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the same text and must not outlive it.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// 0 means that `s` is empty or starts with something other than a token, which the callers take as
// malformed.
std::size_t tokenLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isMimeTokenChar(s[n])) ++n;
  return n;
}

// A media type with parameters, as "type/subtype; key=value; key=\"quoted\"".
// `type` is lower-cased; `paramsOk` is false when the parameters are malformed
// (the type may still be usable, as for a url-encoded body).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  bool paramsOk = true;

  // Keys are stored in lower case and compared exactly, so `key` must be lower case. The pointer
  // leads into `params` and lasts until that vector changes; null means absent, unlike a parameter
  // that is present but empty.
  const std::string* param(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// Returns false only for a malformed type; trouble in the parameters shows in `paramsOk` alone.
// `out` must come in fresh, since parameters are added to those it holds.
bool parseMediaType(std::string_view value, MediaType& out) {
  const std::size_t semi = value.find(';');
  const std::string_view base = trimSpace(value.substr(0, semi));
  // "token" or "token/token".
  const std::size_t major = tokenLength(base);
  if (major == 0) return false;
  if (major != base.size()) {
    if (base[major] != '/') return false;
    const std::string_view minor = base.substr(major + 1);
    if (minor.empty() || tokenLength(minor) != minor.size()) return false;
  }
  out.type = toLower(base);
  // `rest` keeps its leading semicolon, because each turn of the loop expects one before a
  // parameter: "a/b; c=d" leaves "; c=d", used up in one turn.
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : value.substr(semi);
  while (true) {
    rest = trimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') {
      out.paramsOk = false;
      break;
    }
    rest.remove_prefix(1);
    rest = trimSpace(rest);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    const std::size_t keyLen = tokenLength(rest);
    if (keyLen == 0) {
      out.paramsOk = false;
      break;
    }
    std::string key = toLower(rest.substr(0, keyLen));
    rest.remove_prefix(keyLen);
    rest = trimSpace(rest);
    if (rest.empty() || rest.front() != '=') {
      out.paramsOk = false;
      break;
    }
    rest.remove_prefix(1);
    rest = trimSpace(rest);
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      // Starts past the opening quote and stops on the closing one, so that removing i + 1 bytes
      // below takes both: for "ab" in quotes i ends at 3 and 4 bytes go.
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '"') {
          closed = true;
          break;
        }
        // Only escapes of special characters count: a lone backslash, as in
        // a Windows file path, is taken literally.
        if (c == '\\' && i + 1 < rest.size() && isSpecial(rest[i + 1])) {
          val.push_back(rest[++i]);
        } else if (c == '\r' || c == '\n') {
          // `closed` stays false here, so a quoted value cannot span lines.
          break;
        } else {
          val.push_back(c);
        }
      }
      if (!closed) {
        out.paramsOk = false;
        break;
      }
      rest.remove_prefix(i + 1);
    } else {
      const std::size_t n = tokenLength(rest);
      if (n == 0) {
        out.paramsOk = false;
        break;
      }
      val.assign(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    // The key is already in lower case, so "name" and "Name" collide. With two boundaries or file
    // names there would be no telling which one holds.
    if (out.param(key) != nullptr) {
      out.paramsOk = false;  // duplicate parameter
      break;
    }
    out.params.emplace_back(std::move(key), std::move(val));
  }
  // Parameters read before the malformed one go too, so a lookup cannot act on half a list.
  if (!out.paramsOk) out.params.clear();
  return true;
}

// Appends `data` to `to`, which grows by doubling but never past `more`
// bytes beyond what it then holds (what may still come): a value that
// fills what is allowed holds one buffer of about its size. A new buffer
// of just that size, as growing a string in place may double it whatever
// was asked.
void appendWithin(std::string& to, std::string_view data, std::size_t more) {
  const std::size_t needed = to.size() + data.size();
  if (needed > to.capacity()) {
    std::string grown;
    grown.reserve(std::max(needed, std::min(2 * to.capacity(), needed + more)));
    grown.append(to);
    to.swap(grown);
  }
  to.append(data);
}

}  // namespace

// "a=1&&b&c=x;y&d=e=f" gives a with "1", b with an empty value and d with "e=f": the first "="
// splits a pair, and empty pairs are passed over.
void parseQuery(std::string_view query, FormValues& out) {
  std::string key;
  std::string value;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Moves on before the pair is judged, so that `continue` cannot meet the same pair again.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!unescape(rawKey, key, true) || !unescape(rawValue, value, true)) continue;
    out.emplace_back(key, value);
  }
}

void UrlEncodedParser::start(std::size_t limit, std::size_t expected) {
  clear();
  limit_ = limit;
  expected_ = expected;
}

void UrlEncodedParser::clear() {
  seen_ = 0;
  inValue_ = false;
  dropped_ = false;
  started_ = false;
  escapeDigits_ = -1;
  escapeValue_ = 0;
  key_ = std::string();
  value_ = std::string();
  FormValues().swap(values_);
  keptBytes_ = 0;
}

std::size_t UrlEncodedParser::heldBytes() const noexcept {
  return key_.capacity() + value_.capacity() + values_.capacity() * sizeof(FormValues::value_type) +
         keptBytes_;
}

// Appends decoded bytes to the key or the value being read, never grown
// past the bytes still to come.
void UrlEncodedParser::append(std::string_view plain) {
  const std::size_t after = seen_ + plain.size();  // the body's bytes read with these
  appendWithin(inValue_ ? value_ : key_, plain, expected_ > after ? expected_ - after : 0);
}

void UrlEncodedParser::endPair() {
  // An escape cut short by the pair's end, or by the '=' that ends its key,
  // is malformed.
  if (started_ && !dropped_ && escapeDigits_ < 0) {
    keptBytes_ += key_.capacity() + value_.capacity();
    values_.emplace_back(std::move(key_), std::move(value_));
  }
  key_ = std::string();
  value_ = std::string();
  inValue_ = false;
  dropped_ = false;
  started_ = false;
  escapeDigits_ = -1;
}

void UrlEncodedParser::feed(std::string_view data) {
  if (!wantsMore()) return;
  const std::size_t room = limit_ + 1 - seen_;
  if (data.size() >= room) {
    // Past the limit: the body gives no values.
    clear();
    seen_ = limit_ + 1;
    return;
  }
  std::size_t i = 0;
  while (i < data.size()) {
    if (escapeDigits_ >= 0) {
      const char c = data[i];
      if (c == '&') {
        endPair();
      } else {
        started_ = true;
        // The first '=' ends the key, whatever it cuts short.
        if (c == '=' && !inValue_) {
          dropped_ = true;
          inValue_ = true;
        } else if (c == ';') {
          dropped_ = true;
        }
        const int digit = hexValue(c);
        if (digit < 0) {
          dropped_ = true;
          escapeDigits_ = -1;
        } else if (escapeDigits_ == 1) {
          const char byte = static_cast<char>(escapeValue_ << 4 | digit);
          escapeDigits_ = -1;
          if (!dropped_) append(std::string_view(&byte, 1));
        } else {
          escapeValue_ = digit;
          escapeDigits_ = 1;
        }
      }
      ++i;
      seen_ += 1;
      continue;
    }
    // Bytes that stand for themselves go in with one append.
    std::size_t plain = i;
    while (plain < data.size()) {
      const char c = data[plain];
      if (c == '&' || c == '%' || c == '+' || c == ';' || (c == '=' && !inValue_)) break;
      ++plain;
    }
    if (plain > i) {
      started_ = true;
      if (!dropped_) append(data.substr(i, plain - i));
      seen_ += plain - i;
      i = plain;
      if (i == data.size()) break;
    }
    const char c = data[i];
    if (c == '&') {
      endPair();
    } else {
      started_ = true;
      if (c == '%') {
        escapeDigits_ = 0;
      } else if (c == '+') {
        if (!dropped_) append(" ");
      } else if (c == ';') {
        dropped_ = true;
      } else {
        inValue_ = true;  // the first '='
      }
    }
    ++i;
    seen_ += 1;
  }
}

FormValues UrlEncodedParser::takeValues() {
  if (wantsMore() && started_) endPair();
  keptBytes_ = 0;
  FormValues values = std::move(values_);
  values_.clear();
  return values;
}

// `boundary` is written only when the result is Multipart. The method matters for a url-encoded
// body but not for a multipart one.
FormBody formBodyKind(std::string_view method, std::string_view contentType,
                      std::string& boundary) {
  MediaType mt;
  if (contentType.empty() || !parseMediaType(contentType, mt)) return FormBody::None;
  if (mt.type == "application/x-www-form-urlencoded") {
    const bool mayCarryForm = method == "POST" || method == "PUT" || method == "PATCH";
    return mayCarryForm ? FormBody::UrlEncoded : FormBody::None;
  }
  if (mt.type == "multipart/form-data" && mt.paramsOk) {
    const std::string* b = mt.param("boundary");
    // An empty boundary would make any line that starts with "--" a candidate delimiter.
    if (b == nullptr || b->empty()) return FormBody::None;
    boundary = *b;
    return FormBody::Multipart;
  }
  return FormBody::None;
}

void MultipartParser::start(std::string_view boundary, std::size_t memoryLimit) {
  clear();
  state_ = State::Preamble;
  dashBoundary_.assign("--").append(boundary);
  nl_ = "\r\n";
  delimiter_ = nl_ + dashBoundary_;
  budget_ = memoryLimit;
}

std::size_t MultipartParser::heldBytes() const noexcept {
  return pending_.capacity() + name_.capacity() + value_.capacity() +
         values_.capacity() * sizeof(FormValues::value_type) + keptBytes_;
}

FormValues MultipartParser::takeValues() noexcept {
  keptBytes_ = 0;
  FormValues values = std::move(values_);
  values_.clear();
  return values;
}

void MultipartParser::clear() {
  state_ = State::Done;
  pending_.clear();
  skippingLine_ = false;
  line_.reset();
  lineStart_ = 0;
  prefixChecked_ = 0;
  afterLineBreak_ = true;
  keepPart_ = false;
  name_.clear();
  value_.clear();
  values_.clear();
  keptBytes_ = 0;
}

void MultipartParser::feed(std::string_view data) {
  if (finished()) return;
  pending_.append(data);
  bool progress = true;
  // A step returns true when what is left in pending_ may be worth another step, and false when it
  // needs more input or parsing has ended. One call can thus go through many parts.
  while (progress) {
    switch (state_) {
      case State::Preamble:
        progress = stepPreamble();
        break;
      case State::Headers:
        progress = stepHeaders();
        break;
      case State::Body:
        progress = stepBody();
        break;
      case State::Done:
      case State::Failed:
        progress = false;
        break;
    }
  }
  if (finished()) {
    pending_.clear();
    pending_.shrink_to_fit();
  }
}

// Skips lines up to the first "--boundary" line. Returns whether to go on.
bool MultipartParser::stepPreamble() {
  // The longest line that can be a delimiter: "--" boundary "--", padding, "\r".
  const std::size_t longest = dashBoundary_.size() + 3 + kMaxBoundaryPadding;
  // Without a whole line yet, the start of it is checked early, so that a long preamble line is
  // not gathered in memory.
  const LineScanner::Line next = line_.scan(pending_);
  if (next.kind != LineScanner::Line::Kind::Done) {
    // A line that cannot become a delimiter is dropped without keeping it;
    // only the bytes that came since the last look are compared.
    const std::size_t n = std::min(pending_.size(), dashBoundary_.size());
    const bool mayBeDelimiter =
        prefixChecked_ >= n || pending_.compare(prefixChecked_, n - prefixChecked_, dashBoundary_,
                                                prefixChecked_, n - prefixChecked_) == 0;
    prefixChecked_ = std::max(prefixChecked_, n);
    if (!mayBeDelimiter || pending_.size() > longest) {
      // The rest of the line is still to come and could itself begin with the boundary; the flag
      // makes its tail be dropped, not taken for a line of its own.
      skippingLine_ = true;
      pending_.clear();
      line_.reset();
      prefixChecked_ = 0;
    }
    return false;
  }
  prefixChecked_ = 0;
  // A copy, because `rest` below views the line after its bytes have left pending_.
  const std::string line = pending_.substr(0, next.size);
  pending_.erase(0, next.size);
  if (skippingLine_) {
    skippingLine_ = false;
    return true;
  }
  if (!std::string_view(line).starts_with(dashBoundary_)) return true;
  std::string_view rest = std::string_view(line).substr(dashBoundary_.size());
  const bool closing = rest.starts_with("--");
  if (closing) rest.remove_prefix(2);
  std::size_t padding = 0;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
    rest.remove_prefix(1);
    ++padding;
  }
  // The padding limit holds whether the line came whole or in pieces.
  if (padding > kMaxBoundaryPadding) return true;
  if (rest == "\n") {
    // Some senders break lines with a bare line feed throughout.
    nl_.assign(1, '\n');  // not `= "\n"`: GCC 12 at -O3 warns falsely (-Wrestrict)
    // delimiter_ contains the line break, so it has to be rebuilt when nl_ changes.
    delimiter_ = nl_ + dashBoundary_;
  } else if (rest != "\r\n") {
    return true;
  }
  state_ = closing ? State::Done : State::Headers;
  return true;
}

// Reads a part's head line by line, up to the empty line that ends it.
bool MultipartParser::stepHeaders() {
  while (true) {
    const LineScanner::Line next = line_.scan(std::string_view(pending_).substr(lineStart_));
    if (next.kind != LineScanner::Line::Kind::Done) {
      // Bounds a head whose current line has not ended; a head that arrives whole is checked
      // further down.
      if (pending_.size() > kMaxPartHeaders) state_ = State::Failed;
      return false;
    }
    // The head ends at the first nl_ nl_, the first line break included.
    const std::size_t lineEnd = lineStart_ + next.size;
    const bool endsInNl = std::string_view(pending_).substr(0, lineEnd).ends_with(nl_);
    // With "\r\n" as nl_, the empty line in "A: 1\n\r\n" does not end the head, as the line before
    // it ended in a bare line feed. afterLineBreak_ starts out true, so a part without any header
    // lines is accepted.
    if (next.length == 0 && next.size == nl_.size() && afterLineBreak_) {
      const std::size_t end = lineStart_;
      lineStart_ = 0;
      afterLineBreak_ = true;
      if (end > kMaxPartHeaders) {
        state_ = State::Failed;
        return false;
      }
      // beginPart reads a view of pending_, so the erase must follow it. It may also set Failed,
      // which the move to Body must not overwrite.
      beginPart(std::string_view(pending_).substr(0, end));
      pending_.erase(0, lineEnd);
      if (state_ == State::Failed) return false;
      state_ = State::Body;
      return true;
    }
    afterLineBreak_ = endsInNl;
    lineStart_ = lineEnd;
  }
}

void MultipartParser::beginPart(std::string_view headers) {
  keepPart_ = false;
  name_.clear();
  value_.clear();
  // Unfold the header lines and find Content-Disposition.
  std::string disposition;
  // Tells whether a folded line continues the disposition or some other field. The first
  // Content-Disposition with a value wins.
  bool inDisposition = false;
  while (!headers.empty()) {
    const std::size_t lf = headers.find('\n');
    std::string_view line = headers.substr(0, lf);
    headers = lf == std::string_view::npos ? std::string_view{} : headers.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (inDisposition) disposition.append(" ").append(trimSpace(line));
      continue;
    }
    const std::size_t colon = line.find(':');
    inDisposition = colon != std::string_view::npos &&
                    equalsIgnoreCase(line.substr(0, colon), "Content-Disposition") &&
                    disposition.empty();
    if (inDisposition) disposition.assign(trimSpace(line.substr(colon + 1)));
  }
  MediaType d;
  // On these early returns keepPart_ stays false: stepBody still looks for the next delimiter, but
  // emit drops the data. Malformed parameters end up here as well, since they leave no name to
  // find.
  if (disposition.empty() || !parseMediaType(disposition, d) || d.type != "form-data") return;
  const std::string* name = d.param("name");
  const std::string* filename = d.param("filename");
  if (name == nullptr || name->empty()) return;
  if (filename != nullptr && !filename->empty()) return;  // a file: never kept
  if (name->size() > budget_) {
    state_ = State::Failed;
    return;
  }
  // Names are charged as well as values, so many fields with long names and no value still use up
  // the budget.
  budget_ -= name->size();
  name_ = *name;
  keepPart_ = true;
}

void MultipartParser::emit(std::string_view data) {
  if (!keepPart_ || data.empty()) return;
  if (data.size() > budget_) {
    state_ = State::Failed;
    return;
  }
  budget_ -= data.size();
  // Never past what the budget still allows.
  appendWithin(value_, data, budget_);
}

void MultipartParser::endPart() {
  if (keepPart_) {
    keptBytes_ += name_.capacity() + value_.capacity();
    values_.emplace_back(std::move(name_), std::move(value_));
  }
  keepPart_ = false;
  name_.clear();
  value_.clear();
}

// Passes part data on up to the next delimiter line. Returns whether to go on.
bool MultipartParser::stepBody() {
  std::size_t from = 0;
  while (true) {
    const std::size_t at = pending_.find(delimiter_, from);
    if (at == std::string::npos) {
      // Everything but a possible start of a delimiter is part data.
      const std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
      const std::size_t safe = pending_.size() - keep;
      emit(std::string_view(pending_).substr(0, safe));
      pending_.erase(0, safe);
      return false;
    }
    const std::size_t after = at + delimiter_.size();
    // Passes on the data before the candidate and leaves the candidate at the front of pending_,
    // where the next call finds it again with more input behind it.
    const auto needMore = [&] {
      emit(std::string_view(pending_).substr(0, at));
      pending_.erase(0, at);
      return false;
    };
    if (after >= pending_.size()) return needMore();
    const char c = pending_[after];
    if (c == '-') {
      if (after + 1 >= pending_.size()) return needMore();
      if (pending_[after + 1] != '-') {
        // A single dash after the boundary is data, so the search resumes one byte past the start
        // of this match.
        from = at + 1;
        continue;
      }
      emit(std::string_view(pending_).substr(0, at));
      // Checked before endPart, so that a value cut short by the budget is not kept as if it were
      // whole.
      if (state_ == State::Failed) return false;
      endPart();
      state_ = State::Done;
      return false;
    }
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      from = at + 1;  // only looked like a delimiter
      continue;
    }
    std::size_t p = after;
    while (p < pending_.size() && (pending_[p] == ' ' || pending_[p] == '\t')) ++p;
    // Tested before the line break is looked for, so padding that arrives in pieces fails too once
    // it is too long.
    if (p - after > kMaxBoundaryPadding) {
      state_ = State::Failed;
      return false;
    }
    const std::size_t avail = pending_.size() - p;
    if (avail < nl_.size()) {
      // Too few bytes for a line break: a lone "\r", or nothing after the padding, may still
      // become one. Anything else after blanks is a failure, whereas a letter right after the
      // boundary was taken as data.
      if (pending_.compare(p, avail, nl_, 0, avail) == 0) return needMore();
      state_ = State::Failed;
      return false;
    }
    if (pending_.compare(p, nl_.size(), nl_) != 0) {
      state_ = State::Failed;
      return false;
    }
    emit(std::string_view(pending_).substr(0, at));
    if (state_ == State::Failed) return false;
    endPart();
    // Takes the whole delimiter line away, so that the next head starts at the front of pending_,
    // as lineStart_ of 0 expects.
    pending_.erase(0, p + nl_.size());
    state_ = State::Headers;
    return true;
  }
}

}  // namespace web
