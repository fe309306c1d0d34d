/*
 * Holds a request's parts and turns its query and body into form values on demand. The body kind
 * is chosen from the method and Content-Type before bytes are fed in; takeBody() then stores or
 * parses each piece and reports whether more is wanted. The first formValue() call gathers the
 * values into one list, which later calls search until clear() empties it.
 */
#include "web/request.hpp"

#include <algorithm>

#include "web/ascii.hpp"
#include "web/client_gone.hpp"
#include "web/request_head.hpp"
#include "web/request_impl.hpp"
#include "web/url.hpp"

namespace web {
void Request::Impl::clear() {
  method.clear();
  target.clear();
  path.clear();
  rawQuery.clear();
  headers.clear();
  clientSocket = -1;
  clientLeft = false;
  // Form values parsed from the query are cleared only after a request that
  // asked for them: a plain request then leaves that memory alone, out of
  // the cache.
  if (formParsed) {
    formParsed = false;
    form.clear();
  }
}

// Counts capacity rather than size, so room kept by emptied strings still counts. List elements
// count at their sizeof alone, without text they hold elsewhere.
std::size_t Request::Impl::heldBytes() const noexcept {
  return method.capacity() + target.capacity() + path.capacity() + rawQuery.capacity() +
         headers.capacity() * sizeof(HeaderList::value_type) +
         form.capacity() * sizeof(FormValues::value_type);
}

std::string_view Request::Impl::header(std::string_view name) const {
  return headerValue(headers, name);
}

void Request::Impl::prepareFormBody() {
  std::string boundary;
  formBody = formBodyKind(method, header("Content-Type"), boundary);
  if (formBody == FormBody::Multipart) multipart.start(boundary);
}

bool Request::Impl::takeBody(std::string_view bytes) {
  switch (formBody) {
    case FormBody::UrlEncoded: {
      // One byte past the limit is kept as the mark of an oversized body. With 10 bytes left below
      // the limit and 50 arriving, 11 are appended and wantsBody() turns false. The size never
      // passes limit + 1, so this subtraction cannot wrap.
      const std::size_t room = kMaxUrlEncodedBody + 1 - urlEncodedBody.size();
      urlEncodedBody.append(bytes.substr(0, room));
      break;
    }
    case FormBody::Multipart:
      multipart.feed(bytes);
      break;
    case FormBody::None:
      break;
  }
  return wantsBody();
}

bool Request::Impl::wantsBody() const noexcept {
  switch (formBody) {
    case FormBody::UrlEncoded:
      return urlEncodedBody.size() <= kMaxUrlEncodedBody;
    case FormBody::Multipart:
      return !multipart.finished();
    case FormBody::None:
      return false;
  }
  return false;
}

Request Request::fromParts(std::string_view method, std::string_view target, HeaderList headers,
                           std::string body) {
  Request r;
  Impl& impl = *r.impl_;
  impl.method.assign(method);
  impl.target.assign(target);
  if (!parseRequestTarget(impl.method, impl.target, impl.path, impl.rawQuery)) {
    impl.path.assign(target.substr(0, target.find('?')));
  }
  impl.headers = std::move(headers);
  // Needs the method and headers already in place, and must precede takeBody(), which acts on the
  // chosen body kind.
  impl.prepareFormBody();
  impl.takeBody(body);
  return r;
}

Request::Request() : impl_(std::make_unique<Impl>()) {}
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

std::string_view Request::method() const noexcept { return impl_->method; }
std::string_view Request::target() const noexcept { return impl_->target; }
std::string_view Request::path() const noexcept { return impl_->path; }
std::string_view Request::rawQuery() const noexcept { return impl_->rawQuery; }
std::string_view Request::header(std::string_view name) const { return impl_->header(name); }

bool Request::clientGone() noexcept {
  Impl& impl = *impl_;
  // Once true, the answer sticks and the socket is not asked again; a negative clientSocket means
  // there is none to ask.
  if (!impl.clientLeft && impl.clientSocket >= 0) impl.clientLeft = peerGone(impl.clientSocket);
  return impl.clientLeft;
}

const std::string& Request::formValue(std::string_view key) {
  static const std::string kEmpty;
  Impl& impl = *impl_;
  if (!impl.formParsed) {
    impl.formParsed = true;
    impl.form.clear();
    // A url-encoded body over the limit gives no values at all.
    if (impl.formBody == FormBody::UrlEncoded && impl.urlEncodedBody.size() <= kMaxUrlEncodedBody) {
      parseQuery(impl.urlEncodedBody, impl.form);
    }
    // The order of filling sets precedence, because the search below stops at the first match: a=1
    // in a url-encoded body wins over a=2 in the query.
    parseQuery(impl.rawQuery, impl.form);
    if (impl.formBody == FormBody::Multipart) {
      const FormValues& v = impl.multipart.values();
      impl.form.insert(impl.form.end(), v.begin(), v.end());
    }
  }
  for (const auto& [k, v] : impl.form) {
    if (k == key) return v;
  }
  return kEmpty;
}

}  // namespace web
