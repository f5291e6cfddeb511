/*
 * Runs an HTTP/1.1 server on a loopback port for tests, optionally over TLS with a generated or
 * given certificate, which records every request and answers it from scripted replies. An acceptor
 * thread polls the listening socket and an eventfd stop signal, and starts one worker thread per
 * accepted connection. Each worker parses requests from its buffered input, records them under the
 * shared mutex, and takes a reply from the queue the test pushed or else from the handler.
 * Connection::answer turns a FakeReply (status, headers, framing, body steps, cut heads or
 * silence) into bytes. Test-side accessors read the shared State under that mutex and wait on its
 * condition variable, and destruction signals stop, shuts down open sockets and joins every
 * thread.
 */
#include "base/testing/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <pthread.h>
#include <signal.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/reason_phrase.h"

namespace base::testing {

namespace {

// ASCII-only case-insensitive compare: lengths must match, and only A–Z are folded by adding 32,
// so "Content-Length" equals "content-length" while other bytes compare as they are.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Strips spaces and tabs at both ends and also a trailing carriage return, so " 12\r" becomes
// "12"; a leading "\r" is kept.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Lowercase hex with no prefix, used for chunk sizes: 16384 becomes "4000"; a 64-bit value needs
// at most 16 digits, well inside the buffer.
std::string hex(std::uint64_t n) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  (void)ec;
  return std::string(buf, end);
}

// Owns the server's SSL_CTX, which is freed together with State.
struct TlsContext {
  SSL_CTX* ctx = nullptr;
  ~TlsContext() { SSL_CTX_free(ctx); }
};

// A self-signed certificate for 127.0.0.1, valid for an hour, on a fresh P-256 key.
SSL_CTX* make_tls_context() {
  // Key, certificate and context are all created before any is checked, so a single cleanup path
  // below frees whatever was allocated.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  bool ok = key && cert && ctx;
  if (ok) {
    // The version field is zero-based, so 2 means X.509 v3, the version that can carry the
    // subjectAltName extension added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer is set equal to subject, so the certificate is self-signed; it is signed with its own
    // key below.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
      X509_add_ext(cert, san, -1);
      X509_EXTENSION_free(san);
    }
    // Short-circuit order: loading into the context only happens after signing succeeds; the
    // context keeps its own references, so the local cert and key are freed below on both paths.
    ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
         SSL_CTX_use_PrivateKey(ctx, key) == 1;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("fake server: cannot make a TLS certificate");
  }
  return ctx;
}

// The given certificate (with its chain after it) and key, in PEM.
SSL_CTX* make_tls_context(const std::string& certificate_pem, const std::string& key_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* certs = BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* cert = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  bool ok = ctx && cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // Every further certificate in the PEM text joins the chain sent after the leaf; the loop ends
  // at the first read that finds none. add0 takes ownership on success, so a certificate is freed
  // here only when adding it fails.
  while (ok) {
    X509* extra = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) X509_free(extra);
  }
  // The final, failing PEM read leaves an error on this thread's OpenSSL error queue; clearing it
  // keeps later SSL_get_error results on this thread from seeing it.
  ERR_clear_error();
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certs);
  BIO_free(key_bio);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("fake server: cannot use the given TLS certificate and key");
  }
  return ctx;
}

}  // namespace

// Returns the value of the first header whose name matches case-insensitively; later duplicates
// are visible only through header_count or the headers list.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Counts every header with this name, so a request with two "Host" lines gives 2.
std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const FakeHeader& h) { return iequals(h.name, name); }));
}

// An empty body adds no step, so the reply's body list stays empty and its computed length is 0.
FakeReply FakeReply::text(int status, std::string body) {
  FakeReply r;
  r.status = status;
  if (!body.empty()) r.piece(std::move(body));
  return r;
}

FakeReply& FakeReply::piece(std::string bytes) {
  body.push_back(Step{std::move(bytes), {}, 0, "x"});
  return *this;
}

FakeReply& FakeReply::pause(std::chrono::milliseconds ms) {
  body.push_back(Step{{}, ms, 0, "x"});
  return *this;
}

// An empty pattern falls back to "x" so the filler block built in answer always grows; fill(5,
// "ab") sends "ababa".
FakeReply& FakeReply::fill(std::uint64_t bytes, std::string pattern) {
  body.push_back(Step{{}, {}, bytes, pattern.empty() ? std::string("x") : std::move(pattern)});
  return *this;
}

// Headers are kept in call order, duplicates included, and sent verbatim.
FakeReply& FakeReply::header(std::string name, std::string value) {
  headers.push_back(FakeHeader{std::move(name), std::move(value)});
  return *this;
}

// Shared by the test thread, the acceptor and every worker. The fields from mutex down are guarded
// by it, except written, which is atomic so bytes_written needs no lock; the fields above are set
// in the constructor before the acceptor starts.
struct FakeHttpServer::State {
  Options options;
  int listen_fd = -1;
  // An eventfd that becomes readable once the destructor writes to it; the acceptor's and every
  // connection's poll watch it.
  int stop_fd = -1;
  std::uint16_t port = 0;
  TlsContext tls;
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::deque<FakeReply> queue;
  std::function<FakeReply(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> requests;
  std::map<std::size_t, int> open_fds;  // connection -> socket, while its thread uses it
  // Created as false on accept and set to true when a read or write finds the client gone; entries
  // are never erased, so a finished connection can still be queried.
  std::map<std::size_t, bool> closed_by_client;
  std::vector<std::thread> workers;
  // Also the id source: it is incremented before use, so the first connection is 1 and 0 never
  // names a connection.
  std::size_t accepted = 0;
  std::size_t tls_failed = 0;
  // Counts bytes accepted by send or SSL_write on all connections, heads and chunk framing
  // included.
  std::atomic<std::uint64_t> written{0};

  void accept_loop();
  void serve(int fd, std::size_t id);
};

namespace {

// One accepted connection, driven by its own thread with blocking I/O; every wait also
// watches the server's stop event.
class Connection {
 public:
  // A null ssl means plain TCP. The connection owns neither the socket nor the SSL object; serve
  // frees and closes them.
  Connection(FakeHttpServer::State& s, int fd, std::size_t id, SSL* ssl = nullptr)
      : s_(s), fd_(fd), id_(id), ssl_(ssl) {}

  enum class Wait { Readable, Timeout, Stop };
  // Polls the socket and the stop event together; stop wins when both are set, a poll error also
  // yields Stop, and a hang-up on the socket counts as Readable so the following read sees the
  // close.
  Wait wait(int timeout_ms) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {s_.stop_fd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0 ? Wait::Timeout : Wait::Stop;
      if (fds[1].revents) return Wait::Stop;
      return Wait::Readable;
    }
  }

  // Reads what is there into the buffer; false when the client closed or the server stops.
  bool read_more(int timeout_ms = -1) {
    // Bytes TLS has already decrypted are not seen by poll.
    Wait w = ssl_ != nullptr && SSL_pending(ssl_) > 0 ? Wait::Readable : wait(timeout_ms);
    // A timeout returns true with nothing added, which lets answer's pause loop wait out its time
    // while still noticing a close or stop.
    if (w == Wait::Timeout) return true;
    if (w == Wait::Stop) return false;
    char chunk[16384];
    ssize_t n = 0;
    if (ssl_ != nullptr) {
      n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) {
        const int e = SSL_get_error(ssl_, static_cast<int>(n));
        // The TLS record is incomplete, so nothing is appended; the caller simply calls again.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
        client_closed();
        return false;
      }
      in_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    // recv returning 0 is an orderly close; it and any other error end the connection and mark it
    // as closed by the client.
    n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      client_closed();
      return false;
    }
    in_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Sets the flag under the shared mutex and wakes wait_for_client_close and every other waiter.
  void client_closed() {
    std::lock_guard lock(s_.mutex);
    s_.closed_by_client[id_] = true;
    s_.changed.notify_all();
  }

  // Writes everything, `write_size` bytes at a time at most; false when the client is gone.
  bool write(std::string_view bytes, std::size_t write_size) {
    // write_size 0 means no splitting; 10 bytes with write_size 4 go out as 4, 4 and 2. Each
    // successful send is counted at once, so partial progress shows in bytes_written even if a
    // later send fails.
    while (!bytes.empty()) {
      std::size_t n = write_size ? std::min(write_size, bytes.size()) : bytes.size();
      if (ssl_ != nullptr) {
        const int sent = SSL_write(ssl_, bytes.data(), static_cast<int>(n));
        if (sent <= 0) {
          client_closed();
          return false;
        }
        s_.written.fetch_add(static_cast<std::uint64_t>(sent));
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      // MSG_NOSIGNAL makes a write to a reset peer fail with EPIPE instead of raising SIGPIPE;
      // other send errors return false without marking the client closed.
      ssize_t sent = ::send(fd_, bytes.data(), n, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == ECONNRESET) client_closed();
        return false;
      }
      s_.written.fetch_add(static_cast<std::uint64_t>(sent));
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Waits until the client closes (or the server stops), keeping what arrives meanwhile.
  void wait_for_close() {
    // Bytes that arrive meanwhile are appended to the buffer but never parsed.
    while (read_more()) {
    }
  }

  // One request from the buffer and the socket; nullopt when the connection ends first.
  std::optional<RecordedRequest> read_request() {
    // The head ends at the first blank line of either kind, "\r\n\r\n" or "\n\n", so bare-LF
    // clients work; sep holds that separator's length so exactly the head and its blank line are
    // consumed.
    std::size_t head_end = std::string::npos;
    std::size_t sep = 0;
    for (;;) {
      std::size_t crlf = in_.find("\r\n\r\n");
      std::size_t lf = in_.find("\n\n");
      if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
        head_end = crlf;
        sep = 4;
      } else if (lf != std::string::npos) {
        head_end = lf;
        sep = 2;
      }
      if (head_end != std::string::npos) break;
      if (!read_more()) return std::nullopt;
    }
    RecordedRequest r;
    r.connection = id_;
    r.head = in_.substr(0, head_end + sep);
    std::string_view head(r.head);
    std::size_t line_end = head.find('\n');
    std::string_view line = trim_blanks(head.substr(0, line_end));
    // Splits the request line at its first two spaces: "GET /x HTTP/1.1" gives GET, /x and
    // HTTP/1.1; a bare "GET" leaves target and version empty.
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    r.method = std::string(line.substr(0, sp1));
    if (sp1 != std::string_view::npos) r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (sp2 != std::string_view::npos) r.version = std::string(line.substr(sp2 + 1));
    // Headers begin after the request line; each drops its trailing "\r", the first empty line
    // stops the loop, and a line without a colon is kept as a name with an empty value.
    std::size_t pos = line_end + 1;
    while (pos < head.size()) {
      std::size_t e = head.find('\n', pos);
      std::string_view h = head.substr(pos, e - pos);
      pos = e + 1;
      if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
      if (h.empty()) break;
      auto colon = h.find(':');
      if (colon == std::string_view::npos) {
        r.headers.push_back(FakeHeader{std::string(h), {}});
      } else {
        r.headers.push_back(FakeHeader{std::string(h.substr(0, colon)),
                                       std::string(trim_blanks(h.substr(colon + 1)))});
      }
    }
    // Only the head is consumed here; bytes after it remain as this body or as the next pipelined
    // request.
    in_.erase(0, head_end + sep);
    // Only the first Content-Length sets the body size; if it is missing or unparsable the body is
    // empty.
    std::uint64_t length = 0;
    if (auto cl = r.header("content-length")) {
      std::from_chars(cl->data(), cl->data() + cl->size(), length);
    }
    // Blocks until the whole declared body is buffered; a close or stop first drops this request,
    // so it is never recorded.
    while (in_.size() < length) {
      if (!read_more()) return std::nullopt;
    }
    r.body = in_.substr(0, length);
    in_.erase(0, length);
    return r;
  }

  // Sends one reply; false when the connection must end after it.
  bool answer(const FakeReply& reply) {
    const std::string eol = reply.lf_only ? "\n" : "\r\n";
    const std::size_t ws = reply.write_size;
    // Sends nothing at all and holds the connection until the client closes or the server stops.
    if (reply.silence == FakeReply::Silence::BeforeHead) {
      wait_for_close();
      return false;
    }
    // Each interim status goes out as its own status line followed at once by a blank line, before
    // the final head.
    for (int code : reply.interim) {
      if (!write("HTTP/1.1 " + std::to_string(code) + " " + std::string(reason_phrase(code)) + eol +
                     eol,
                 ws)) {
        return false;
      }
    }
    // Sums literal bytes and filler for the automatic Content-Length; pauses add nothing, so
    // piece("abc") then fill(10) gives 13.
    std::uint64_t total = 0;
    for (const auto& step : reply.body) total += step.bytes.size() + step.filler;
    // When the test sets Content-Length or Transfer-Encoding itself, nothing is added, so its
    // values go out as written; how the body is encoded still follows reply.framing alone.
    bool has_framing_header =
        std::any_of(reply.headers.begin(), reply.headers.end(), [](const FakeHeader& h) {
          return iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding");
        });
    std::string reason =
        reply.reason.empty() ? std::string(reason_phrase(reply.status)) : reply.reason;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + eol;
    for (const auto& h : reply.headers) head += h.name + ": " + h.value + eol;
    if (!has_framing_header) {
      if (reply.framing == FakeReply::Framing::Length) {
        // declared_length changes only the header: declaring 100 with 13 bytes of steps still
        // sends 13 bytes.
        head += "Content-Length: " + std::to_string(reply.declared_length.value_or(total)) + eol;
      } else if (reply.framing == FakeReply::Framing::Chunked) {
        head += "Transfer-Encoding: chunked" + eol;
      }
    }
    head += eol;
    // Sends the first head_cut bytes of the head, capped at its size, and then ends the connection
    // whether or not that write succeeded.
    if (reply.head_cut) {
      write(std::string_view(head).substr(0, std::min(*reply.head_cut, head.size())), ws);
      return false;
    }
    if (!write(head, ws)) return false;
    if (reply.silence == FakeReply::Silence::AfterHead) {
      wait_for_close();
      return false;
    }
    const bool chunked = reply.framing == FakeReply::Framing::Chunked;
    // Empty pieces are skipped, which matters under chunked framing because a zero-size chunk
    // would end the body; otherwise each piece becomes one chunk, so "hello" becomes
    // "5\r\nhello\r\n" ("\n" with lf_only).
    auto body_write = [&](std::string_view bytes) {
      if (bytes.empty()) return true;
      if (!chunked) return write(bytes, ws);
      std::string framed = hex(bytes.size()) + eol;
      framed.append(bytes);
      framed += eol;
      return write(framed, ws);
    };
    for (const auto& step : reply.body) {
      if (!body_write(step.bytes)) return false;
      // The pause is spent reading rather than sleeping, so a client close or server stop during
      // it ends the reply at once; request bytes arriving meanwhile stay buffered.
      if (step.pause.count() > 0) {
        auto until = std::chrono::steady_clock::now() + step.pause;
        for (;;) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              until - std::chrono::steady_clock::now());
          if (left.count() <= 0) break;
          if (!read_more(static_cast<int>(left.count()))) return false;
        }
      }
      // Repeats the pattern into a block of at least 16384 bytes and sends slices of it, each its
      // own chunk under chunked framing; fill(40000) with "x" sends 16384, 16384 and 7232.
      if (step.filler > 0) {
        std::string block;
        while (block.size() < 16384) block += step.pattern;
        for (std::uint64_t left = step.filler; left > 0;) {
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
          if (!body_write(std::string_view(block).substr(0, n))) return false;
          left -= n;
        }
      }
    }
    // Ends the connection right after the body, before any chunked terminator.
    if (reply.close_mid_body) return false;
    if (chunked) return write("0" + eol + eol, ws);
    return reply.framing == FakeReply::Framing::Length;
  }

 private:
  FakeHttpServer::State& s_;
  int fd_;
  std::size_t id_;
  SSL* ssl_;
  std::string in_;
};

// Requests on one connection, answered in turn until it ends.
void serve_requests(FakeHttpServer::State& s, Connection& c) {
  for (;;) {
    auto request = c.read_request();
    if (!request) break;
    FakeReply reply;
    std::function<FakeReply(const RecordedRequest&)> h;
    {
      std::lock_guard lock(s.mutex);
      s.requests.push_back(*request);
      s.changed.notify_all();
      if (!s.queue.empty()) {
        reply = std::move(s.queue.front());
        s.queue.pop_front();
      } else {
        h = s.handler;
      }
    }
    if (h) reply = h(*request);
    if (!c.answer(reply)) break;
  }
}

}  // namespace

// Stop or a poll error ends the loop, while a failed accept is retried. TCP_NODELAY lets small
// writes, such as write_size slices, go out without delay.
void FakeHttpServer::State::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) return;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex);
    // Checked under the same lock the destructor holds while it shuts down open_fds, so a
    // connection accepted after that point is closed here instead of getting a worker that nothing
    // would unblock.
    if (stopping) {
      ::close(fd);
      return;
    }
    std::size_t id = ++accepted;
    open_fds[id] = fd;
    closed_by_client[id] = false;
    workers.emplace_back([this, fd, id] { serve(fd, id); });
    changed.notify_all();
  }
}

// A failed TLS handshake is only counted; nothing is read or recorded on that connection.
void FakeHttpServer::State::serve(int fd, std::size_t id) {
  if (options.tls) {
    // TLS writes to a client that has gone raise SIGPIPE in the writing thread (they cannot
    // pass MSG_NOSIGNAL): blocked here, the write just fails.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    SSL* ssl = SSL_new(tls.ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      std::lock_guard lock(mutex);
      ++tls_failed;
      changed.notify_all();
    } else {
      Connection c(*this, fd, id, ssl);
      serve_requests(*this, c);
      // One call sends close_notify without waiting for the client's reply.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  } else {
    Connection c(*this, fd, id);
    serve_requests(*this, c);
  }
  // Closing and removing the id under the mutex keeps the destructor from shutting down a
  // descriptor number that was already closed and then reused.
  std::lock_guard lock(mutex);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  open_fds.erase(id);
}

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

// The TLS context is built first, so a bad certificate throws before any socket exists. Binding to
// port 0 lets the kernel pick a free port, read back with getsockname.
FakeHttpServer::FakeHttpServer(Options options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = options;
  if (options.tls) {
    s.tls.ctx = options.certificate_pem.empty()
                    ? make_tls_context()
                    : make_tls_context(options.certificate_pem, options.private_key_pem);
  }
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  s.stop_fd = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (s.listen_fd < 0 || s.stop_fd < 0 ||
      ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listen_fd, 64) != 0 ||
      ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
  }
  s.port = ntohs(addr.sin_port);
  // The acceptor holds State by reference; State stays alive because the destructor joins this
  // thread before state_ is released.
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

// Order matters: stopping is set and the event signalled under the lock, open sockets are shut
// down, then the acceptor is joined so no worker can be added, and only then are the workers
// joined, outside the lock, because each one takes the mutex as it finishes.
FakeHttpServer::~FakeHttpServer() {
  State& s = *state_;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(s.stop_fd, &one, sizeof one);
    // Unblocks threads stuck in a write to a client that stopped reading.
    for (auto [id, fd] : s.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  s.acceptor.join();
  {
    std::lock_guard lock(s.mutex);
    workers.swap(s.workers);
  }
  for (auto& w : workers) w.join();
  ::close(s.listen_fd);
  ::close(s.stop_fd);
}

std::uint16_t FakeHttpServer::port() const { return state_->port; }

std::string FakeHttpServer::url(std::string_view path) const {
  return std::string(state_->options.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

// Replies are used first in, first out; each answers exactly one later request on any connection,
// ahead of the handler.
void FakeHttpServer::push(FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(reply));
}

void FakeHttpServer::set_handler(std::function<FakeReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

// A copy of every request in arrival order, across all connections.
std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

// Counts requests across all connections; false only when the total is still below count at the
// timeout.
bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

std::size_t FakeHttpServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t FakeHttpServer::tls_handshakes_failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->tls_failed;
}

// An id with no entry keeps waiting, so the call returns false unless that connection is accepted
// and closed within the timeout.
bool FakeHttpServer::wait_for_client_close(std::size_t connection,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    auto it = state_->closed_by_client.find(connection);
    return it != state_->closed_by_client.end() && it->second;
  });
}

bool FakeHttpServer::client_closed(std::size_t connection) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->closed_by_client.find(connection);
  return it != state_->closed_by_client.end() && it->second;
}

std::uint64_t FakeHttpServer::bytes_written() const { return state_->written.load(); }

// Samples the counter every 10 ms and returns the last value once it has not changed for `quiet`,
// or once `timeout` has passed; the result does not tell which of the two ended the wait.
std::uint64_t FakeHttpServer::wait_for_writes_to_stall(std::chrono::milliseconds quiet,
                                                       std::chrono::milliseconds timeout) const {
  auto start = std::chrono::steady_clock::now();
  std::uint64_t last = bytes_written();
  auto last_change = start;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto now = std::chrono::steady_clock::now();
    std::uint64_t n = bytes_written();
    if (n != last) {
      last = n;
      last_change = now;
    }
    if (now - last_change >= quiet || now - start >= timeout) return last;
  }
}

}  // namespace base::testing
