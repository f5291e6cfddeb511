#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <mutex>

#include "base/guarded.h"
#include "base/url.h"

namespace base {

namespace detail {

// One multi handle with its easy handle. A multi handle owns a connection cache that only one
// thread may drive at a time, so each call takes a slot of its own from the client's pool and
// gives it back, with its kept-alive connection, when the call ends.
struct HttpSlot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

struct HttpClientState {
  HttpClientOptions options;
  CURLSH* share = nullptr;
  // libcurl takes and releases these through the share's lock callbacks, one per kind of
  // shared data, so they cannot sit in a Guarded.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  Guarded<std::vector<HttpSlot>> idle;

  ~HttpClientState() {
    if (auto slots = idle.lock()) {
      for (HttpSlot s : **slots) destroy(s);
    }
    // Every easy handle is gone by now: transfers hold this state alive until they end.
    if (share) curl_share_cleanup(share);
  }

  static void destroy(HttpSlot s) {
    if (s.multi) curl_multi_cleanup(s.multi);
    if (s.easy) curl_easy_cleanup(s.easy);
  }

  std::optional<HttpSlot> take() {
    if (auto slots = idle.lock(); slots && !(*slots)->empty()) {
      HttpSlot s = (*slots)->back();
      (*slots)->pop_back();
      return s;
    }
    HttpSlot s{curl_multi_init(), curl_easy_init()};
    if (!s.multi || !s.easy) {
      destroy(s);
      return std::nullopt;
    }
    return s;
  }

  void give_back(HttpSlot s) {
    // Drop the finished call's callbacks and pointers; the connection cache stays with the
    // multi handle.
    curl_easy_reset(s.easy);
    constexpr std::size_t kMaxIdle = 16;
    if (auto slots = idle.lock(); slots && (*slots)->size() < kMaxIdle) {
      (*slots)->push_back(s);
      return;
    }
    destroy(s);
  }
};

// One call: the request's bytes that libcurl points at, the response head as it arrives and
// the body bytes not yet handed out.
struct HttpTransfer {
  std::shared_ptr<HttpClientState> client;
  HttpSlot slot;
  bool attached = false;  // easy handle added to the multi handle
  curl_slist* header_list = nullptr;
  CURLU* url = nullptr;
  std::string method;
  std::string body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  Deadline deadline = kNoDeadline;
  std::uint64_t timeout_ms = 0;

  int status = 0;
  bool head_complete = false;
  std::vector<HttpHeader> headers;
  std::optional<std::uint64_t> content_length;

  std::string pending;         // body bytes received, not yet handed out
  bool done = false;           // libcurl finished the transfer
  CURLcode result = CURLE_OK;  // its outcome, when done
  std::string result_text;     // its description, copied before the slot goes back
  // Set once the body has ended, failed or been abandoned: repeated by every later pull.
  std::optional<std::expected<std::optional<std::string>, HttpError>> terminal;

  HttpTransfer() = default;
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
  ~HttpTransfer() {
    release();
    curl_slist_free_all(header_list);
    curl_url_cleanup(url);
  }

  // Detaches from the multi handle and gives the slot back. Before the transfer is done this
  // abandons it, and libcurl closes its connection rather than keep a half-read one.
  void release() {
    if (!slot.multi) return;
    if (attached) curl_multi_remove_handle(slot.multi, slot.easy);
    attached = false;
    client->give_back(slot);
    slot = {};
  }
};

}  // namespace detail

namespace {

using detail::HttpTransfer;

HttpError error(HttpErrorKind kind, std::string text) { return HttpError{kind, std::move(text)}; }

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// Tab, 0x20-0x7E or 0x80-0xFF: libcurl writes a value as given, so a CR or LF would start a
// header of the server's choosing and a NUL would cut the value short.
bool is_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::uint64_t> parse_length(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// libcurl hands over the head one line at a time, interim (1xx) heads included; the head is
// complete at the blank line after a final status. Trailers after the body are ignored.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<HttpTransfer*>(user);
  std::size_t n = size * count;
  if (t.head_complete) return n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t.status = 0;
    t.headers.clear();
    auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int code = 0;
      auto digits = line.substr(space + 1, 3);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + 3, code);
      if (ec == std::errc() && end == digits.data() + 3) t.status = code;
    }
    return n;
  }
  if (line.empty()) {
    if (t.status >= 200) {
      t.head_complete = true;
      bool chunked = false;
      for (const auto& h : t.headers) {
        if (iequals(h.name, "transfer-encoding")) chunked = true;
      }
      if (!chunked) {
        for (const auto& h : t.headers) {
          if (iequals(h.name, "content-length")) {
            t.content_length = parse_length(h.value);
            break;
          }
        }
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;  // not a header line: skipped
  t.headers.push_back(HttpHeader{std::string(line.substr(0, colon)),
                                 std::string(trim_blanks(line.substr(colon + 1)))});
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<HttpTransfer*>(user);
  t.pending.append(data, size * count);
  return size * count;
}

std::expected<void, HttpError> check_request(const HttpRequest& r, Url& parsed) {
  if (!is_token(r.method)) {
    return std::unexpected(error(HttpErrorKind::CannotBuild, "invalid request method"));
  }
  auto url = parse_url(r.url);
  if (!url) {
    return std::unexpected(
        error(HttpErrorKind::CannotBuild,
              "invalid request URL: " + std::string(url_error_text(url.error()))));
  }
  parsed = std::move(*url);
  for (const auto& h : r.headers) {
    if (!is_token(h.name)) {
      return std::unexpected(error(HttpErrorKind::CannotBuild, "invalid header name"));
    }
    if (!is_header_value(h.value)) {
      return std::unexpected(
          error(HttpErrorKind::CannotBuild,
                "the value of header " + h.name + " holds a byte that a header cannot carry"));
    }
  }
  return {};
}

// libcurl's own reading of the serialised URL, refused unless it names the host and port that
// base::parse_url saw: a request must never go to a host other than the one the caller checked.
CURLU* curl_url_of(const Url& parsed) {
  CURLU* u = curl_url();
  if (!u) return nullptr;
  std::string href = parsed.href();
  bool same = curl_url_set(u, CURLUPART_URL, href.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK;
  char* host = nullptr;
  char* port = nullptr;
  if (same)
    same = curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && iequals(host, parsed.host);
  if (same) {
    bool has_port = curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK;
    same = has_port ? parsed.port && std::to_string(*parsed.port) == port : !parsed.port;
  }
  curl_free(host);
  curl_free(port);
  if (!same) {
    curl_url_cleanup(u);
    return nullptr;
  }
  return u;
}

Deadline deadline_after(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return kNoDeadline;
  // About three centuries: anything longer is no limit at all.
  constexpr std::uint64_t kLongest = 10'000'000'000'000ULL;
  if (*timeout_ms >= kLongest) return kNoDeadline;
  return deadline_in(std::chrono::milliseconds(static_cast<std::int64_t>(*timeout_ms)));
}

// Whether the URL names this machine: "localhost" and names under it, 127.0.0.0/8, ::1 and
// 127.0.0.0/8 written as an IPv4-mapped IPv6 address.
bool is_loopback(const Url& u) {
  switch (u.host_kind) {
    case Url::HostKind::Ipv4:
      return u.host.starts_with("127.");
    case Url::HostKind::Ipv6:
      // Serialised in hex, so 127.0.0.0/8 mapped into IPv6 reads ::ffff:7f00:0 to ::ffff:7fff:ffff.
      return u.host == "[::1]" || u.host.starts_with("[::ffff:7f");
    case Url::HostKind::Domain: {
      std::string_view host = u.host;
      if (host.ends_with('.')) host.remove_suffix(1);
      return host == "localhost" || host.ends_with(".localhost");
    }
  }
  return false;
}

// Sets up the easy handle for one request; false when libcurl refuses an option.
bool configure(HttpTransfer& t, const HttpClientOptions& options, CURLSH* share,
               const std::vector<HttpHeader>& headers, bool has_body, bool loopback) {
  CURL* e = t.slot.easy;
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK;
  };
  set(CURLOPT_SHARE, share);
  set(CURLOPT_CURLU, t.url);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // The parsed URL is already normalised; keep libcurl from reworking the path it sends.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy's answer to CONNECT must not pass for the server's response head.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ERRORBUFFER, t.error_buffer);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &t);
  // A call to this machine never leaves it through a proxy, whatever the environment says: the
  // proxy would see the request in the clear, credentials included. "" also ignores the
  // environment's proxies.
  if (!options.use_environment_proxy || loopback) set(CURLOPT_PROXY, "");
  if (options.ca_file) set(CURLOPT_CAINFO, options.ca_file->c_str());
  if (options.connect_timeout) {
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::clamp<std::int64_t>(options.connect_timeout->count(), 1, INT_MAX)));
  }

  const bool standard_get = t.method == "GET" && !has_body;
  const bool head = t.method == "HEAD";
  if (head) set(CURLOPT_NOBODY, 1L);  // first: set after the post fields it would drop them
  if (has_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    set(CURLOPT_POSTFIELDS, t.body.data());
  }
  if (standard_get) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (!(head && !has_body) && !(t.method == "POST" && has_body)) {
    // Any other method, or a body on a method other than POST: the method text as written,
    // and without post fields no Content-Length either.
    set(CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }

  // "Name:" removes a header libcurl would add; "Name;" sends one with an empty value.
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (!next) {
      ok = false;
      return;
    }
    t.header_list = next;
  };
  add("Expect:");
  bool has_type = std::any_of(headers.begin(), headers.end(),
                              [](const HttpHeader& h) { return iequals(h.name, "content-type"); });
  if (has_body && !has_type) add("Content-Type:");
  for (const auto& h : headers) {
    if (trim_blanks(h.value).empty()) {
      add(h.name + ";");
    } else {
      add(h.name + ": " + h.value);
    }
  }
  set(CURLOPT_HTTPHEADER, t.header_list);
  return ok;
}

std::string describe(const HttpTransfer& t, CURLcode code) {
  std::string text(t.error_buffer);
  if (text.empty()) text = curl_easy_strerror(code);
  return text;
}

// Runs the transfer until `reached()` holds or libcurl reports it done; returns the error that
// stopped it first (cancel, time limit, multi-handle failure). Never gives the slot back: the
// cancel registration, which points at the multi handle, lives only inside this call.
template <class Reached>
std::optional<HttpError> drive(HttpTransfer& t, const CancellationToken& token, Reached reached) {
  CURLM* multi = t.slot.multi;
  CancelCallback wake = token.on_cancel([multi] { curl_multi_wakeup(multi); });
  for (;;) {
    if (token.is_cancelled()) return error(HttpErrorKind::Cancelled, "request was cancelled");
    if (Clock::now() >= t.deadline) {
      return error(HttpErrorKind::Deadline,
                   "request timed out after " + std::to_string(t.timeout_ms) + " ms");
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return error(HttpErrorKind::Transport, curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.slot.easy) {
        t.done = true;
        t.result = msg->data.result;
        if (t.result != CURLE_OK) t.result_text = describe(t, t.result);
      }
    }
    if (reached() || t.done) return std::nullopt;
    int wait_ms = 60'000;
    if (t.deadline != kNoDeadline) {
      auto left_time = std::chrono::ceil<std::chrono::milliseconds>(t.deadline - Clock::now());
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left_time.count(), 0, wait_ms));
    }
    mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) return error(HttpErrorKind::Transport, curl_multi_strerror(mc));
  }
}

void global_init(std::expected<void, HttpError>& outcome) {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) {
    outcome = std::unexpected(error(HttpErrorKind::CannotBuild, curl_easy_strerror(code)));
  }
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<detail::HttpClientState*>(user)->share_locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<detail::HttpClientState*>(user)->share_locks[data].unlock();
}

}  // namespace

// ---- HttpClient ----

HttpClient::HttpClient(std::shared_ptr<detail::HttpClientState> state) : state_(std::move(state)) {}

std::expected<HttpClient, HttpError> HttpClient::create(const HttpClientOptions& options) {
  std::expected<void, HttpError> init;
  global_init(init);
  if (!init) return std::unexpected(init.error());
  auto state = std::make_shared<detail::HttpClientState>();
  state->options = options;
  state->share = curl_share_init();
  if (!state->share) {
    return std::unexpected(
        error(HttpErrorKind::CannotBuild, "libcurl could not create a share handle"));
  }
  for (auto [opt, value] : {std::pair{CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS},
                            std::pair{CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION}}) {
    if (CURLSHcode c = curl_share_setopt(state->share, opt, value); c != CURLSHE_OK) {
      return std::unexpected(error(HttpErrorKind::CannotBuild, curl_share_strerror(c)));
    }
  }
  curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, &lock_share);
  curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, &unlock_share);
  curl_share_setopt(state->share, CURLSHOPT_USERDATA, state.get());
  return HttpClient(std::move(state));
}

std::expected<HttpResponse, HttpError> HttpClient::send(HttpRequest request,
                                                        const CancellationToken& token) const {
  Url parsed;
  if (auto checked = check_request(request, parsed); !checked) {
    return std::unexpected(checked.error());
  }
  if (token.is_cancelled())
    return std::unexpected(error(HttpErrorKind::Cancelled, "request was cancelled"));

  auto t = std::make_unique<HttpTransfer>();
  t->client = state_;
  t->deadline = deadline_after(request.timeout_ms);
  t->timeout_ms = request.timeout_ms.value_or(0);
  t->url = curl_url_of(parsed);
  if (!t->url) {
    return std::unexpected(
        error(HttpErrorKind::CannotBuild, "invalid request URL: libcurl reads it differently"));
  }
  t->method = std::move(request.method);
  const bool has_body = request.body.has_value();
  if (has_body) t->body = std::move(*request.body);

  auto slot = state_->take();
  if (!slot)
    return std::unexpected(error(HttpErrorKind::Transport, "libcurl could not create a handle"));
  t->slot = *slot;
  if (!configure(*t, state_->options, state_->share, request.headers, has_body, is_loopback(parsed))) {
    return std::unexpected(
        error(HttpErrorKind::CannotBuild, "libcurl refused the request's options"));
  }
  if (curl_multi_add_handle(t->slot.multi, t->slot.easy) != CURLM_OK) {
    return std::unexpected(error(HttpErrorKind::Transport, "libcurl could not start the transfer"));
  }
  t->attached = true;

  HttpTransfer& tr = *t;
  if (auto stopped = drive(tr, token, [&tr] { return tr.head_complete; })) {
    return std::unexpected(std::move(*stopped));  // ~HttpTransfer drops the connection
  }
  if (!t->head_complete) {
    if (t->result != CURLE_OK)
      return std::unexpected(error(HttpErrorKind::Transport, t->result_text));
    return std::unexpected(
        error(HttpErrorKind::Transport, "the connection ended before a complete response head"));
  }
  // A body that arrived with the head leaves the connection ready for the next call at once.
  if (t->done) t->release();
  return HttpResponse(std::move(t));
}

// ---- HttpResponse ----

HttpResponse::HttpResponse(std::unique_ptr<detail::HttpTransfer> transfer)
    : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return transfer_->status; }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : transfer_->headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  return transfer_->content_length;
}

std::expected<std::optional<std::string>, HttpError> HttpResponse::next_chunk(
    const CancellationToken& token) {
  HttpTransfer& t = *transfer_;
  auto end_with = [&t](std::expected<std::optional<std::string>, HttpError> outcome) {
    t.release();
    t.terminal = outcome;
    return outcome;
  };
  auto finished = [&]() -> std::expected<std::optional<std::string>, HttpError> {
    if (t.result != CURLE_OK)
      return end_with(std::unexpected(error(HttpErrorKind::Transport, t.result_text)));
    return end_with(std::optional<std::string>());
  };

  if (t.terminal) return *t.terminal;
  if (token.is_cancelled()) {
    return end_with(std::unexpected(error(HttpErrorKind::Cancelled, "request was cancelled")));
  }
  auto hand_out = [&t]() -> std::optional<std::string> {
    std::string out;
    out.swap(t.pending);
    return out;
  };
  if (!t.pending.empty()) return hand_out();
  if (t.done) return finished();
  if (auto stopped = drive(t, token, [&t] { return !t.pending.empty(); })) {
    return end_with(std::unexpected(std::move(*stopped)));
  }
  if (t.done) t.release();  // complete: its connection goes back to the pool now
  if (!t.pending.empty()) return hand_out();
  return finished();
}

}  // namespace base
