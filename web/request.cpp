#include "web/request.hpp"

#include <algorithm>

#include "web/ascii.hpp"
#include "web/client_gone.hpp"
#include "web/request_head.hpp"
#include "web/request_impl.hpp"
#include "web/url.hpp"

namespace web {
namespace {

// The value of the first field line of `lines` named `name`. The lines were
// checked when the head was read: each is name ":" OWS value OWS CRLF, and
// a name holds no ":".
std::string_view fieldValue(std::string_view lines, std::string_view name) {
  const std::size_t n = name.size();
  while (lines.size() > n) {
    const std::size_t end = std::min(lines.find('\n'), lines.size());
    if (n < end && lines[n] == ':' && equalsIgnoreCase(lines.substr(0, n), name)) {
      std::string_view value = lines.substr(n + 1, end - n - 1);
      if (value.ends_with('\r')) value.remove_suffix(1);
      return trimOws(value);
    }
    lines.remove_prefix(std::min(end + 1, lines.size()));
  }
  return {};
}

}  // namespace

void Request::Impl::clear() {
  method.clear();
  target.clear();
  path.clear();
  rawQuery.clear();
  fields.clear();
  clientSocket = -1;
  clientLeft = false;
  // Form values parsed from the query are cleared only after a request that
  // asked for them: a plain request then leaves that memory alone, out of
  // the cache.
  if (formParsed) {
    formParsed = false;
    form.clear();
    formBytes = 0;
  }
}

std::size_t Request::Impl::heldBytes() const noexcept {
  return method.capacity() + target.capacity() + path.capacity() + rawQuery.capacity() +
         fields.capacity() + form.capacity() * sizeof(FormValues::value_type) + formBytes +
         (formBody == FormBody::UrlEncoded ? urlEncoded.heldBytes() : 0) +
         (formBody == FormBody::Multipart ? multipart.heldBytes() : 0);
}

std::string_view Request::Impl::header(std::string_view name) const {
  return fieldValue(fields, name);
}

void Request::Impl::prepareFormBody(std::optional<std::uint64_t> length) {
  std::string boundary;
  formBody = formBodyKind(method, header("Content-Type"), boundary);
  formLength = formBody == FormBody::None ? std::nullopt : length;
  // The values of a body of known length are no longer than it: a limit
  // that changes no answer, and that no buffer grows past.
  const std::uint64_t most = length.value_or(UINT64_MAX);
  if (formBody == FormBody::UrlEncoded) {
    urlEncoded.start(kMaxUrlEncodedBody,
                     static_cast<std::size_t>(std::min<std::uint64_t>(most, SIZE_MAX)));
  } else if (formBody == FormBody::Multipart) {
    multipart.start(boundary,
                    static_cast<std::size_t>(std::min<std::uint64_t>(most, kMaxMultipartMemory)));
  }
}

std::size_t Request::Impl::formRoom() const noexcept {
  const std::uint64_t most = formLength.value_or(UINT64_MAX);
  switch (formBody) {
    case FormBody::UrlEncoded:
      // The values it is parsed into, no longer than it, and their pairs.
      return static_cast<std::size_t>(std::min<std::uint64_t>(most, kMaxUrlEncodedBody + 1)) +
             kReadSize;
    case FormBody::Multipart:
      // The values, and the part head and read of input waiting to be parsed.
      return static_cast<std::size_t>(std::min<std::uint64_t>(most, kMaxMultipartMemory)) +
             2 * (kMaxPartHeaders + kReadSize);
    case FormBody::None:
      break;
  }
  return 0;
}

bool Request::Impl::takeBody(std::string_view bytes) {
  switch (formBody) {
    case FormBody::UrlEncoded: {
      urlEncoded.feed(bytes);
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
      return urlEncoded.wantsMore();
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
  for (const auto& [name, value] : headers)
    impl.fields.append(name).append(": ").append(value).append("\r\n");
  impl.prepareFormBody(body.size());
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
    // The body's pairs, parsed as it came (none from a body over the
    // limit), go first, moved rather than copied.
    if (impl.formBody == FormBody::UrlEncoded) impl.form = impl.urlEncoded.takeValues();
    parseQuery(impl.rawQuery, impl.form);
    if (impl.formBody == FormBody::Multipart) {
      // Moved, not copied: the values are held once.
      FormValues v = impl.multipart.takeValues();
      impl.form.insert(impl.form.end(), std::make_move_iterator(v.begin()),
                       std::make_move_iterator(v.end()));
    }
    for (const auto& [k, v] : impl.form) impl.formBytes += k.capacity() + v.capacity();
  }
  for (const auto& [k, v] : impl.form) {
    if (k == key) return v;
  }
  return kEmpty;
}

}  // namespace web
