#pragma once

// The inside of a Request, shared by request.cpp and the connection that
// fills it. Not for handlers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "web/form.hpp"
#include "web/request.hpp"

namespace web {

struct Request::Impl {
  // Where form values may come from, and whether they have been parsed:
  // urlEncoded and multipart hold something only while formBody names
  // them, form only once formParsed. Kept first, beside what every request
  // reads.
  FormBody formBody = FormBody::None;
  bool formParsed = false;

  std::string method;
  std::string target;
  std::string path;
  std::string rawQuery;
  // The head's field lines as they came, each with its CRLF: a field costs
  // its bytes alone, and is found by reading them (header()), which
  // handlers seldom ask for.
  std::string fields;

  UrlEncodedParser urlEncoded;
  MultipartParser multipart;

  FormValues form;
  std::size_t formBytes = 0;  // what the strings of form hold
  // The form body's length, when it is known before it comes.
  std::optional<std::uint64_t> formLength;

  int clientSocket = -1;    // the connection's socket, while it serves this request
  bool clientLeft = false;  // once clientGone() said so

  // Ready for another request, after one that took no form body (formBody
  // None; one that did is not reused, as its buffers may be large); buffers
  // are kept.
  void clear();
  // The bytes that the buffers of the request line, the header list, the
  // form body and the form values hold; after clear(), what they keep for
  // the next request.
  std::size_t heldBytes() const noexcept;
  std::string_view header(std::string_view name) const;
  // Decides from the method and Content-Type where form values may come from,
  // and prepares to receive that body, of `length` bytes when known.
  void prepareFormBody(std::optional<std::uint64_t> length);
  // The most that receiving the form body and parsing its values will add
  // to heldBytes(); 0 without one.
  std::size_t formRoom() const noexcept;
  // Feeds body bytes to what keeps them; false once no more are wanted.
  bool takeBody(std::string_view bytes);
  bool wantsBody() const noexcept;
};

// How the web layer reaches inside a Request; handlers have no way in.
struct RequestAccess {
  static Request::Impl& impl(Request& r) noexcept { return *r.impl_; }
};

}  // namespace web
