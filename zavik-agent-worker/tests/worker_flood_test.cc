// Back-pressure: a host that stops reading stdout stalls the worker (it stops reading stdin)
// and loses nothing; once the host reads again every frame arrives, in order. The same holds
// when the host hands the worker non-blocking pipes, and a pause in its input is no end.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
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

TEST(WorkerFlood, NonBlockingPipesLoseNothingAndAPauseIsNotTheEnd) {
  struct Case {
    const char* name;
    WorkerPipes pipes;
  };
  const Case cases[] = {
      {"non-blocking stdin", {.nonblocking_stdin = true}},
      {"non-blocking stdout", {.nonblocking_stdout = true}},
      {"both non-blocking", {.nonblocking_stdin = true, .nonblocking_stdout = true}},
  };
  constexpr int kRequests = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerSandbox sb;
    WorkerProcess w({}, sb.env, c.pipes);
    // The host writes in bursts with pauses between them (the worker finds its stdin empty),
    // and starts reading only once stdout has long been full.
    std::thread host([&] {
      EXPECT_TRUE(w.write_line(sb.initialize_line()));
      for (int i = 0; i < kRequests; ++i) {
        if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!w.write_line(sb.line("f-" + std::to_string(i), "health", "fr-" + std::to_string(i)))) break;
      }
      w.close_stdin();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> frames;
    for (int i = 0; i <= kRequests; ++i) {
      auto f = w.read_frame();
      if (!f) break;
      frames.push_back(std::move(*f));
    }
    host.join();
    EXPECT_EQ(w.wait_exit(), 0);
    EXPECT_EQ(w.stderr_text(), "");
    EXPECT_TRUE(w.remaining_frames().empty());
    EXPECT_EQ(frames.size(), static_cast<std::size_t>(kRequests + 1));
    // Every frame whole and in order: one mismatch is reported, not two thousand.
    for (std::size_t i = 1; i < frames.size(); ++i) {
      const std::string head = R"({"id":"f-)" + std::to_string(i - 1) + R"(","jsonrpc":"2.0","result":{)";
      if (frames[i].rfind(head, 0) != 0 || frames[i].back() != '}') {
        ADD_FAILURE() << "frame " << i << ": " << frames[i].substr(0, 200);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace zavik::worker::testing
