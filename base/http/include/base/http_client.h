// The one HTTP client of the code base (model providers and the desktop shell's loopback link).
//
// An HttpClient sends one HttpRequest at a time per call and hands back the response as soon as
// its head is complete (the blank line after a status that is not 1xx); the body is then pulled
// chunk by chunk. Nothing reads the socket while nobody asks for a chunk, so a consumer that
// stops reading stops the transfer (the server's writes stall) instead of growing memory.
//
// What every request gets, whatever the caller asks:
// - redirects are never followed (a 3xx is an ordinary response);
// - the method goes out exactly as written; a request without a body carries neither a content
//   type nor "Content-Length: 0"; HEAD expects no response body; a body carries only the
//   content type the caller gives (never a form type), and never "Expect: 100-continue";
// - the URL is parsed with base::parse_url and the transport gets its serialisation, so the
//   host connected to is the host the parser saw; the request target is the parsed path plus
//   "?" and the query when there is one;
// - header names must be tokens and every byte of a value a tab, 0x20-0x7E or 0x80-0xFF
//   (no CR, LF, NUL or other control byte): otherwise the request cannot be built and nothing
//   is sent; a value of blanks only goes out empty;
// - the time limit runs from send() until the body's end;
// - TLS uses the system's certificate roots (or the options' CA file) with full verification.
//
// Connections are kept between the calls of one client (and of its copies); DNS answers and
// TLS sessions are shared by them. Dropping a response before its body's end, a cancel, a time
// limit passing or a transport error closes that call's connection.
//
// Thread-safety: an HttpClient (and its copies) may be used from any number of threads at once.
// An HttpResponse belongs to one thread at a time; it may be moved to another thread, and it
// may outlive the client it came from.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.h"

namespace base {

enum class HttpErrorKind {
  CannotBuild,  // the client or request could not be made; nothing was sent
  Deadline,     // the request's time limit passed
  Cancelled,    // the caller's token fired
  Transport,    // connection, TLS, protocol or I/O failure (libcurl's own description)
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string text;  // one sentence, e.g. "Failed to connect to 127.0.0.1 port 1: ..."
};

struct HttpClientOptions {
  // True: proxies from http_proxy, https_proxy and no_proxy (and their upper-case forms) apply.
  // False: no proxy whatever the environment says (loopback calls).
  bool use_environment_proxy = true;
  // Limit on connection set-up (TCP and TLS); absent: libcurl's default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // A PEM file of the certificate authorities TLS trusts instead of the system's roots (a test
  // authority); verification stays full.
  std::optional<std::string> ca_file{};
};

struct HttpHeader {
  std::string name;
  std::string value;
};

// A request as a plain value: cheap to copy for another attempt, checked only by send().
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order, after the client's own
  std::optional<std::string> body;  // absent: no body at all
  // Time limit from send() until the body's end; absent: none. Values beyond what the clock
  // can hold count as no limit.
  std::optional<std::uint64_t> timeout_ms;
};

namespace detail {
struct HttpClientState;
struct HttpTransfer;
}  // namespace detail

// The answer of one call: its head, and its body to be pulled. A moved-from response may only
// be destroyed or assigned to.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  // Before the body's end, closes the connection; never blocks.
  ~HttpResponse();

  int status() const;
  // The first value of the named header (name compared without regard to ASCII case), as the
  // server sent it less surrounding blanks; no decoding. Valid while the response lives.
  std::optional<std::string_view> header(std::string_view name) const;
  // The length the server declared with Content-Length (absent with chunked framing or none).
  std::optional<std::uint64_t> content_length() const;

  // The next piece of the body (never empty), std::nullopt at the body's end, or an error:
  // Transport (the connection broke, also a body cut short of its declared length or chunked
  // framing), Deadline (the request's time limit), Cancelled (`token` fired while waiting; the
  // transfer is dropped). After an error or the end, every later call answers the same.
  std::expected<std::optional<std::string>, HttpError> next_chunk(const CancellationToken& token);

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<detail::HttpTransfer> transfer);
  std::unique_ptr<detail::HttpTransfer> transfer_;
};

class HttpClient {
 public:
  // CannotBuild with libcurl's text when the library cannot be set up.
  static std::expected<HttpClient, HttpError> create(const HttpClientOptions& options = {});

  // Sends `request` and blocks until the response head is complete, the time limit passes,
  // `token` fires (returns at once, dropping the transfer) or the transport fails. A request
  // that fails the checks above gives CannotBuild before any traffic.
  std::expected<HttpResponse, HttpError> send(HttpRequest request,
                                              const CancellationToken& token) const;

 private:
  explicit HttpClient(std::shared_ptr<detail::HttpClientState> state);
  std::shared_ptr<detail::HttpClientState> state_;
};

}  // namespace base
