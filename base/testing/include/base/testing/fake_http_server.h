// An in-process HTTP/1.1 server on 127.0.0.1 (a free port) for tests of HTTP callers.
//
// It records every request as it arrived (method, raw target, raw headers in order, body, and
// the connection it came on) and answers each from a script: a FakeReply from the queue, else
// from the handler. A reply can stay silent before or after its head, pause between body
// pieces, end its lines with LF only, frame its body by length, chunks or the connection's
// close, declare a length it does not send, stop mid-body and close, or flood. The server
// counts the bytes its writes got out, so a test sees back-pressure, and notices when a client
// closes a connection.
//
// With `tls` it speaks HTTP over TLS, presenting the given certificate (PEM, its chain after
// it) and key, or else a self-signed certificate made at start-up, which any client that
// verifies certificates refuses (tls_handshakes_failed counts those).
//
// Thread-safety: every member may be called from any thread while the server runs. The
// destructor closes every connection and joins the server's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::testing {

struct FakeHeader {
  std::string name;
  std::string value;
};

struct RecordedRequest {
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on
  std::string method;
  std::string target;   // the request line's target, raw
  std::string version;  // e.g. "HTTP/1.1"
  // Raw, in the order received; a value without the blanks around it.
  std::vector<FakeHeader> headers;
  std::string head;  // every byte from the request line to the blank line, inclusive
  std::string body;  // Content-Length bytes (chunked request bodies are not understood)

  // First value of the named header (ASCII case ignored), and how many such headers came.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct FakeReply {
  enum class Framing { Length, Chunked, CloseDelimited };
  enum class Silence { None, BeforeHead, AfterHead };  // silent until the client closes
  struct Step {
    std::string bytes;                   // a body piece (one chunk when chunked)
    std::chrono::milliseconds pause{0};  // then a pause (a client's close is noticed)
    std::uint64_t filler = 0;            // then this many bytes of `pattern` repeated, in writes of 16 KiB or so
    std::string pattern = "x";
  };

  int status = 200;
  std::string reason;  // empty: the standard phrase
  // Content-Length or Transfer-Encoding is added by the framing unless given here.
  std::vector<FakeHeader> headers;
  std::vector<int> interim;  // 1xx heads sent before the final one
  Framing framing = Framing::Length;
  std::optional<std::uint64_t> declared_length;  // default: the bytes the steps send
  std::vector<Step> body;
  Silence silence = Silence::None;
  bool lf_only = false;         // bare LF line ends in the head and the chunk framing
  bool close_mid_body = false;  // after the steps: close without the rest (no last chunk)
  std::size_t write_size = 0;   // split every write into writes of at most this many bytes
  std::optional<std::size_t> head_cut;  // write only this many bytes of the head, then close

  static FakeReply text(int status, std::string body);
  FakeReply& piece(std::string bytes);
  FakeReply& pause(std::chrono::milliseconds ms);
  FakeReply& fill(std::uint64_t bytes, std::string pattern = "x");
  FakeReply& header(std::string name, std::string value);
};

class FakeHttpServer {
 public:
  struct Options {
    bool tls = false;
    std::string certificate_pem{};  // empty: self-signed
    std::string private_key_pem{};
  };
  FakeHttpServer();
  explicit FakeHttpServer(Options options);
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;
  ~FakeHttpServer();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with tls) followed by `path`.
  std::string url(std::string_view path = "/") const;

  // Queues a reply for the next request; requests beyond the queue go to the handler.
  void push(FakeReply reply);
  // Answers requests when the queue is empty; the default answers 200 with an empty body.
  void set_handler(std::function<FakeReply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  std::size_t connections_accepted() const;
  std::size_t tls_handshakes_failed() const;
  // True once the client has closed (or reset) the given connection.
  bool wait_for_client_close(std::size_t connection, std::chrono::milliseconds timeout) const;
  bool client_closed(std::size_t connection) const;

  // Body and head bytes that left the server's writes, over all connections.
  std::uint64_t bytes_written() const;
  // Waits until bytes_written() has not moved for `quiet`, at most `timeout`; returns it.
  std::uint64_t wait_for_writes_to_stall(std::chrono::milliseconds quiet,
                                         std::chrono::milliseconds timeout) const;

  struct State;  // shared with the connection threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace base::testing
