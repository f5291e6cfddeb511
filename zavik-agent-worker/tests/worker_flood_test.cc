// Back-pressure: a host that stops reading stdout stalls the worker (it stops reading stdin)
// and loses nothing; once the host reads again every frame arrives, in order.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "worker_process.h"

namespace zavik::worker::testing {
namespace {

TEST(WorkerFlood, HostNotReadingBlocksTheWorkerWithoutLosingFrames) {
  WorkerSandbox sb;
  WorkerProcess w({}, sb.env);
  ASSERT_TRUE(w.request(sb.initialize_line()).has_value());

  // Phase 1: keep writing health requests without reading stdout. Each line is shorter than
  // PIPE_BUF, so a non-blocking write takes it whole or not at all. Once the stdout pipe and
  // the 128-frame queue are full the worker must stop reading stdin, and the stdin pipe fills.
  int flags = fcntl(w.stdin_fd(), F_GETFL);
  ASSERT_EQ(fcntl(w.stdin_fd(), F_SETFL, flags | O_NONBLOCK), 0);
  auto request = [&](int i) { return sb.line("f-" + std::to_string(i), "health", "fr-" + std::to_string(i)) + "\n"; };
  ASSERT_LT(request(999999).size(), static_cast<std::size_t>(PIPE_BUF));
  // Far more replies than the pipes and the queue can hold: a worker that dropped frames
  // instead of blocking would keep reading and never fill the stdin pipe.
  constexpr int kGiveUp = 200000;
  int written = 0;
  for (; written < kGiveUp; ++written) {
    std::string line = request(written);
    ssize_t n = ::write(w.stdin_fd(), line.data(), line.size());
    if (n < 0 && errno == EAGAIN) break;
    ASSERT_EQ(n, static_cast<ssize_t>(line.size()));
  }
  ASSERT_LT(written, kGiveUp) << "the worker kept reading stdin while its stdout was not read";
  ASSERT_GT(written, static_cast<int>(128));

  // Phase 2: read again, write the rest, end the input.
  const int total = written + 300;
  std::vector<std::string> frames;
  // The reader takes exactly the expected number of frames, so the input is ended only after
  // every reply has arrived (the worker's short drain at exit plays no part here).
  std::thread reader([&] {
    for (int i = 0; i < total; ++i) {
      auto f = w.read_frame();
      if (!f) break;
      frames.push_back(std::move(*f));
    }
  });
  ASSERT_EQ(fcntl(w.stdin_fd(), F_SETFL, flags), 0);
  for (int i = written; i < total; ++i) ASSERT_TRUE(w.write(request(i)));
  reader.join();
  w.close_stdin();
  EXPECT_EQ(w.wait_exit(), 0);
  EXPECT_TRUE(w.remaining_frames().empty());

  ASSERT_EQ(frames.size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) {
    std::string head = R"({"id":"f-)" + std::to_string(i) + R"(","jsonrpc":"2.0","result":{)";
    ASSERT_EQ(frames[static_cast<std::size_t>(i)].substr(0, head.size()), head) << i;
  }
  EXPECT_EQ(w.stderr_text(), "");
}

}  // namespace
}  // namespace zavik::worker::testing
