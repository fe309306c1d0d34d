#include "web/response_writer.hpp"

#include <algorithm>

#include "web/ascii.hpp"

namespace web {

void ResponseWriter::write(std::string_view bytes) {
  if (!wroteHeader_) fixHeader();
  body_.append(bytes);
}

std::string& ResponseWriter::bodyToAppendTo() {
  if (!wroteHeader_) fixHeader();
  return body_;
}

void ResponseWriter::writeHeader(int status) {
  if (wroteHeader_) return;
  status_ = status;
  fixHeader();
}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  if (wroteHeader_) return;
  std::erase_if(headers_, [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
  headers_.emplace_back(name, value);
}

std::string_view ResponseWriter::header(std::string_view name) const {
  return headerValue(headers_, name);
}

bool ResponseWriter::hasHeader(std::string_view name) const {
  return findHeader(headers_, name) != headers_.end();
}

void ResponseWriter::reset() {
  status_ = 200;
  wroteHeader_ = false;
  headers_.clear();
  body_.clear();
}

// Status and headers are frozen from here on; the Content-Type is sniffed
// when the response is sent, from the whole body gathered by then.
void ResponseWriter::fixHeader() { wroteHeader_ = true; }

void error(ResponseWriter& w, std::string_view message, int status) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(message);
  w.write("\n");
}

}  // namespace web
