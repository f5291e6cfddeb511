// Memory bounds of the real worker: what a host can make it keep must stay bounded in bytes,
// not only in count. Resident sizes are read from /proc as a correctness bound, not a speed
// target.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "worker_process.h"

namespace zavik::worker::testing {
namespace {

// A size from /proc/<pid>/status in bytes: "VmRSS" (resident now) or "VmHWM" (resident at
// its peak so far).
std::size_t status_bytes(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(std::string(key) + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  ADD_FAILURE() << "no " << key << " for " << pid;
  return 0;
}

std::size_t resident_bytes(pid_t pid) { return status_bytes(pid, "VmRSS"); }

// Freed memory should reach the system again between requests, so that only what the worker
// keeps counts; AddressSanitizer would otherwise hold it in quarantine.
void without_quarantine(WorkerSandbox& sb) {
  std::string asan = sb.env.contains("ASAN_OPTIONS") ? sb.env["ASAN_OPTIONS"] + ":" : "";
  sb.env["ASAN_OPTIONS"] = asan + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

// The request-id window remembers up to 4096 ids for 15 minutes; ids as long as a whole frame
// must not make that thousands of frames' worth of memory.
TEST(WorkerMemory, LongRequestIdsDoNotGrowTheWindowByTheirLength) {
  WorkerSandbox sb;
  without_quarantine(sb);
  WorkerProcess w({}, sb.env);
  ASSERT_NE(w.request(sb.initialize_line())->find(R"("result")"), std::string::npos);
  ASSERT_NE(w.request(sb.line("h-0", "health", "small"))->find(R"("result")"), std::string::npos);
  const std::size_t idle = resident_bytes(w.pid());

  constexpr int kIds = 24;
  constexpr std::size_t kIdBytes = (16u << 20) - 512;  // the whole line stays under 16 MiB
  std::string last;
  for (int i = 0; i < kIds; ++i) {
    std::string id(kIdBytes, static_cast<char>('a' + i % 26));
    id.replace(0, std::to_string(i).size(), std::to_string(i));
    auto reply = w.request(sb.line("h-" + std::to_string(i + 1), "health", id));
    ASSERT_TRUE(reply.has_value());
    ASSERT_NE(reply->find(R"("result")"), std::string::npos) << reply->substr(0, 200);
    last = std::move(id);
  }
  const std::size_t after = resident_bytes(w.pid());
  EXPECT_LT(after, idle + (std::size_t{100} << 20)) << "idle " << idle / 1024 << " KiB, after " << after / 1024 << " KiB";

  // The window still knows the long ids.
  EXPECT_EQ(w.request(sb.line("dup", "health", last)),
            R"({"error":{"class":"duplicate_request","code":-32000,"message":"request id has already been used","retryable":false},"id":"dup","jsonrpc":"2.0"})");
  w.close_stdin();
  EXPECT_EQ(w.wait_exit(), 0);
}

// A request line of any length is answered with frame_too_large and its id while the worker's
// memory stays put: past the size limit the line is read on and scanned, not stored. The line is
// generated here and streamed into the pipe.
TEST(WorkerMemory, AGigabyteLineIsAnsweredWithoutBeingKept) {
  constexpr std::size_t kPadBytes = std::size_t{1} << 30;
  WorkerSandbox sb;
  without_quarantine(sb);
  WorkerProcess w({}, sb.env);
  ASSERT_NE(w.request(sb.initialize_line())->find(R"("result")"), std::string::npos);
  ASSERT_NE(w.request(sb.line("h-0", "health", "small"))->find(R"("result")"), std::string::npos);
  [[maybe_unused]] const std::size_t idle = status_bytes(w.pid(), "VmHWM");  // the peak so far

  const std::string head = R"({"jsonrpc":"2.0","id":"huge-1","method":"health","meta":)" + sb.meta("huge-r1") +
                           R"(,"params":{"pad":")";
  ASSERT_TRUE(w.write(head));
  const std::string chunk(std::size_t{1} << 20, 'x');
  for (std::size_t sent = 0; sent < kPadBytes; sent += chunk.size()) ASSERT_TRUE(w.write(chunk));
  ASSERT_TRUE(w.write("\"}}\n"));
  EXPECT_EQ(w.read_frame(),
            R"({"error":{"class":"frame_too_large","code":-32000,"message":"request frame exceeds the protocol limit",)"
            R"("retryable":false},"id":"huge-1","jsonrpc":"2.0"})");
  // The next request is served, and the long line's request id was never recorded.
  EXPECT_NE(w.request(sb.line("h-1", "health", "huge-r1"))->find(R"("result")"), std::string::npos);
#if !defined(__SANITIZE_THREAD__)  // whose shadow memory, four times what it covers, is resident too
  const std::size_t peak = status_bytes(w.pid(), "VmHWM");
  EXPECT_LT(peak, idle + (std::size_t{64} << 20)) << "idle " << idle / 1024 << " KiB, peak " << peak / 1024 << " KiB";
#endif
  w.close_stdin();
  EXPECT_EQ(w.wait_exit(), 0);
}

}  // namespace
}  // namespace zavik::worker::testing
