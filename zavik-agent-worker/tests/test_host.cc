#include "test_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "json/parse.h"

namespace zavik::worker::testing {

TestHost::TestHost(std::optional<WorkerIdentity> identity) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  auto channel = FrameChannel::make();
  bridge = new_host_bridge(channel.sender);
  if (identity) bridge->set_worker_identity(std::move(*identity));
  writer_ = std::thread([receiver = std::move(channel.receiver), fd = write_fd_]() mutable { receiver.run_writer(fd); });
  reader_ = std::thread([this] { read_loop(); });
}

TestHost::~TestHost() {
  {
    // No answer may be on its way through the bridge while it goes.
    std::unique_lock<std::mutex> lock(mutex_);
    responder_ = nullptr;
    idle_.wait(lock, [&] { return answering_ == 0; });
  }
  if (bridge.use_count() > 1) {
    // Somebody still holds the bridge and with it a sender: the writer cannot end. Leave the
    // threads and descriptors to the process rather than hang.
    ADD_FAILURE() << "the bridge outlives its TestHost";
    writer_.detach();
    reader_.detach();
    return;
  }
  bridge.reset();  // the last sender: the writer ends once the queue is written
  writer_.join();
  ::close(write_fd_);
  reader_.join();
  ::close(read_fd_);
}

void TestHost::answer_with(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

void TestHost::read_loop() {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string frame = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      Responder responder;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(frame);
        responder = responder_;
        if (responder) ++answering_;
      }
      arrived_.notify_all();
      if (responder) {
        auto value = json::parse(frame);
        if (value) responder(*value, *bridge);
        std::lock_guard<std::mutex> lock(mutex_);
        --answering_;
        idle_.notify_all();
      }
    }
  }
}

std::optional<std::string> TestHost::next_frame(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!arrived_.wait_for(lock, limit, [&] { return taken_ < frames_.size(); })) return std::nullopt;
  return frames_[taken_++];
}

bool TestHost::quiet_for(std::chrono::milliseconds window) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !arrived_.wait_for(lock, window, [&] { return taken_ < frames_.size(); });
}

std::vector<std::string> TestHost::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

FrameSender closed_frame_sender() {
  auto channel = FrameChannel::make();
  FrameSender sender = channel.sender;
  // A writer on a descriptor that is not open stops at its first frame and closes the queue.
  std::thread writer([receiver = std::move(channel.receiver)]() mutable { receiver.run_writer(-1); });
  (void)sender.send("{}");
  (void)sender.wait_written(base::deadline_in(10s));
  writer.join();
  return sender;
}

json::Value frame_value(const std::string& frame) {
  auto value = json::parse(frame);
  EXPECT_TRUE(value.has_value()) << frame;
  return value ? std::move(*value) : json::Value();
}

}  // namespace zavik::worker::testing
