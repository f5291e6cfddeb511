/*
 * Carries a web UI request to the local API and its answer back, as a JSON request, an event
 * stream or a byte download. prepare_local_api_relay and build_relayed_request come before any
 * sender. The request and download senders give the client one overall limit and report any
 * failure after it as the deadline's. A stream has no overall limit: a helper thread cancels a
 * child token to time only the header phase and an error body, and the event body is cut into
 * frames by StreamFrames and relayed to the sink until the body ends or `stop` fires.
 */
#include "talvo/shell/api_relay.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "talvo/shell/api_response_body.h"
#include "talvo/shell/app_handle.h"
#include "talvo/shell/bridge_signing.h"
#include "talvo/shell/local_api_client.h"
#include "talvo/shell/local_api_readiness.h"
#include "talvo/shell/stream_event.h"
#include "talvo/shell/stream_frames.h"

namespace talvo::shell {
namespace {

// For example, label "X" and 30 seconds give "X exceeded the 30 second deadline".
std::string deadline_text(std::string_view label, std::chrono::seconds limit) {
  return std::string(label) + " exceeded the " + std::to_string(limit.count()) + " second deadline";
}

// The request's own time limit in the client covers sending and the whole body. A failure once
// that moment has passed is the deadline's, whatever the client said.
class RequestDeadline {
 public:
  // The moment is fixed at construction, so the deadline is made just before the request is sent.
  explicit RequestDeadline(std::chrono::seconds limit)
      : limit_(limit), at_(base::deadline_in(std::chrono::milliseconds(limit))) {}
  std::uint64_t milliseconds() const {
    return static_cast<std::uint64_t>(std::chrono::milliseconds(limit_).count());
  }
  bool passed() const { return base::Clock::now() >= at_; }

 private:
  std::chrono::seconds limit_;
  base::Deadline at_;
};

// Cancels a token once `limit` has passed, unless destroyed first: the limit of one phase of a
// stream (the client's own limit would also cover the body, which a stream must not have).
class CancelAfter {
 public:
  CancelAfter(base::CancellationToken target, std::chrono::milliseconds limit)
      : thread_([this, target = std::move(target), limit] {
          // A wait that ends without stop_ being cancelled means the limit passed; fired_ is set
          // before the target is cancelled, so work that ends by that cancellation sees fired()
          // true.
          if (!stop_.wait_for(limit)) {
            fired_.store(true);
            target.cancel();
          }
        }) {}
  // Cancelling stop_ first wakes the thread, so the join does not wait out the rest of the limit.
  ~CancelAfter() {
    stop_.cancel();
    thread_.join();
  }
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;
  bool fired() const { return fired_.load(); }

 private:
  base::CancellationToken stop_;
  std::atomic<bool> fired_{false};
  std::thread thread_;  // last: it starts once the members it uses exist
};

// Runs `work` with a token that the timer cancels after `limit`; `timed_out` tells afterwards
// whether it did. A timer that cannot be started is reported as `unavailable`.
// The token is a child of `stop`, so cancelling that ends the work too.
template <class Work>
auto with_time_limit(std::chrono::seconds limit, const base::CancellationToken& stop,
                     bool& timed_out, Work&& work)
    -> std::expected<decltype(work(std::declval<const base::CancellationToken&>())), std::string> {
  // A child token: cancelling `stop` ends the work too, while the timer's cancel reaches only this
  // token.
  base::CancellationToken token = stop.child();
  try {
    // Constructing the timer starts its thread; a std::system_error from that becomes the error
    // text instead of leaving this function.
    CancelAfter timer(token, limit);
    auto result = work(token);
    // Read while the timer still lives; a timer that fires just after the work returned still
    // counts as a timeout.
    timed_out = timer.fired();
    return result;
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("unable to start a timer thread: ") + e.what());
  }
}

// The type is lowered and kept only when every byte is a tab or printable ASCII, then accepted by
// prefix, so "Text/Event-Stream; charset=utf-8" passes. On refusal `shown` gets the lowered type,
// or "missing" for an absent or unprintable header.
bool is_event_stream(const base::HttpResponse& response, std::string& shown) {
  std::string type;
  if (auto given = response.header("content-type")) {
    const bool printable = std::all_of(given->begin(), given->end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    if (printable) type = std::string(*given);
  }
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (type.starts_with("text/event-stream")) return true;
  shown = type.empty() ? "missing" : type;
  return false;
}

}  // namespace

std::expected<PreparedRelay, std::string> prepare_local_api_relay(
    AppHandle& app, const TalvoApiRequest& request, const base::CancellationToken& token) {
  // Checked first, so an oversized token neither validates a path nor starts the local API.
  if (request.session_token && request.session_token->size() > kSessionTokenLimit) {
    return std::unexpected(std::string(kSessionTokenTooLarge));
  }
  auto path = validate_api_path(request.path);
  if (!path) return std::unexpected(std::move(path).error());
  auto client = build_local_api_client();
  if (!client) return std::unexpected(std::move(client).error());
  if (auto ready = ensure_local_api_ready(*client, app, token); !ready) {
    return std::unexpected(std::move(ready).error());
  }
  return PreparedRelay{std::move(*path), std::move(*client)};
}

std::expected<base::HttpRequest, std::string> build_relayed_request(
    AppHandle& app, const ValidatedApiPath& path, std::string_view method,
    const std::optional<json::Value>& body, const std::optional<std::string>& session_token) {
  auto url = app.local_api().local_api_url(path.path, path.query);
  if (!url) return std::unexpected(std::move(url).error());
  // check_routed_url refuses only a URL it can parse whose path is not below /api; one it cannot
  // parse passes.
  if (auto routed = check_routed_url(*url); !routed) return std::unexpected(routed.error());
  // The body is serialized once: the same bytes go to build_bridged_request (empty text when there
  // is none) and into the request.
  std::optional<std::string> bytes = serialize_request_body(body);
  std::optional<std::string_view> token;
  if (session_token) token = *session_token;
  auto request = build_bridged_request(app, method, *url, bytes.value_or(""), token);
  if (!request) return std::unexpected(std::move(request).error());
  return attach_json_body(std::move(*request), std::move(bytes));
}

std::expected<BridgeResponse, std::string> send_local_api_request(const base::HttpClient& client,
                                                                  base::HttpRequest request,
                                                                  std::chrono::seconds limit) {
  const RequestDeadline deadline(limit);
  // The client's limit covers sending and reading the whole body, so one deadline spans the call.
  request.timeout_ms = deadline.milliseconds();
  const base::CancellationToken never;
  auto failed = [&](std::string text) {
    return std::unexpected(deadline.passed() ? deadline_text(kRequestLabel, limit)
                                             : std::move(text));
  };
  auto response = client.send(std::move(request), never);
  if (!response) return failed("Local API request failed: " + response.error().text);
  const int status = response->status();
  // A redirect status ends the call with refuse_redirect's text, never with the deadline text.
  if (auto refused = refuse_redirect(kRequestLabel, status); !refused) {
    return std::unexpected(refused.error());
  }
  auto body = read_json_response(*response, never);
  if (!body) return failed(std::move(body).error());
  return BridgeResponse{static_cast<std::uint16_t>(status), std::move(*body)};
}

std::expected<void, std::string> send_local_api_stream(const base::HttpClient& client,
                                                       base::HttpRequest request,
                                                       const StreamSink& sink,
                                                       StreamTimeLimits limits,
                                                       const base::CancellationToken& stop) {
  // Cleared so the client does not time the event body; only the header phase below is timed.
  request.timeout_ms.reset();  // the body phase has no limit
  bool late = false;
  auto sent = with_time_limit(limits.headers, stop, late, [&](const base::CancellationToken& token) {
    return client.send(std::move(request), token);
  });
  // The outer error only means the timer thread could not start; the client's own failure is the
  // inner one.
  if (!sent) return std::unexpected("Local API stream request failed: " + sent.error());
  if (!*sent) {
    if (late) {
      return std::unexpected("Local API stream did not return response headers within " +
                             std::to_string(limits.headers.count()) + " seconds");
    }
    return std::unexpected("Local API stream request failed: " + sent->error().text);
  }
  base::HttpResponse response = std::move(**sent);
  const int status = response.status();
  if (auto refused = refuse_redirect(kStreamLabel, status); !refused) {
    return std::unexpected(refused.error());
  }
  // A non-2xx answer is read as a JSON error body under its own limit and turned into
  // error_response_message's text.
  if (status < 200 || status > 299) {
    bool slow = false;
    auto body =
        with_time_limit(limits.error_body, stop, slow, [&](const base::CancellationToken& token) {
          return read_json_response(response, token);
        });
    if (!body) return std::unexpected(std::move(body).error());
    if (!*body) {
      if (slow)
        return std::unexpected(deadline_text("Local API stream error body", limits.error_body));
      return std::unexpected(std::move(*body).error());
    }
    return std::unexpected(error_response_message(status, **body));
  }
  if (std::string shown; !is_event_stream(response, shown)) {
    return std::unexpected("Local API stream returned an unexpected content type: " + shown);
  }

  StreamFrames frames;
  // A frame already read is not delivered once `stop` has fired: its page has gone.
  const FrameHandler relay = [&sink, &stop](std::string_view frame) {
    if (stop.is_cancelled()) {
      return std::expected<void, std::string>(
          std::unexpect, std::string(kStreamDeliveryFailed) + "the stream was cancelled");
    }
    return relay_stream_events(frame, sink);
  };
  for (;;) {
    // The read wakes as soon as `stop` fires; the response then goes, and its connection.
    auto chunk = response.next_chunk(stop);
    if (!chunk) return std::unexpected("Local API stream body read failed: " + chunk.error().text);
    // An empty chunk means the body has ended.
    if (!*chunk) break;
    // Any failure of feed (the body or frame limit, or a delivery that was refused or cancelled)
    // ends the stream with that text.
    if (auto fed = frames.feed(**chunk, relay); !fed) return fed;
  }
  // The unterminated rest, unless it is only white space, is relayed as a last frame.
  return frames.finish(relay);
}

std::expected<std::vector<std::uint8_t>, std::string> send_local_api_download(
    const base::HttpClient& client, base::HttpRequest request, std::chrono::seconds limit) {
  const RequestDeadline deadline(limit);
  request.timeout_ms = deadline.milliseconds();
  const base::CancellationToken never;
  auto failed = [&](std::string text) {
    return std::unexpected(deadline.passed() ? deadline_text(kDownloadLabel, limit)
                                             : std::move(text));
  };
  auto response = client.send(std::move(request), never);
  if (!response) return failed("Local API download request failed: " + response.error().text);
  const int status = response->status();
  if (auto refused = refuse_redirect(kDownloadLabel, status); !refused) {
    return std::unexpected(refused.error());
  }
  if (status < 200 || status > 299) {
    auto body = read_json_response(*response, never);
    if (!body) return failed(std::move(body).error());
    return std::unexpected(error_response_message(status, *body));
  }
  std::vector<std::uint8_t> bytes;
  // Space is reserved only for a declared length within kDownloadBodyLimit, so a large
  // Content-Length alone allocates nothing; the bytes actually read are still bounded by
  // kDownloadBodyLimit.
  if (auto declared = response->content_length(); declared && *declared <= kDownloadBodyLimit) {
    bytes.reserve(static_cast<std::size_t>(*declared));
  }
  auto read = read_limited_chunks(
      *response, kDownloadLabel, kDownloadBodyLimit, never,
      [&bytes](std::string&& chunk) { bytes.insert(bytes.end(), chunk.begin(), chunk.end()); });
  if (!read) return failed(std::move(read).error());
  return bytes;
}

}  // namespace talvo::shell
