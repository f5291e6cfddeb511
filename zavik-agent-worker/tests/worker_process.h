// Test and benchmark harness for the worker: WorkerProcess runs the real worker binary over
// pipes (base::testing::PipeProcess), and WorkerSandbox is a throwaway project folder, store
// path and auth token with a matching environment.
//
// One thread drives one WorkerProcess (a second thread may read stdout while the first writes).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/pipe_process.h"

namespace zavik::worker::testing {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kGuard = base::testing::kPipeGuard;

using WorkerPipes = base::testing::PipeOptions;

class WorkerProcess : public base::testing::PipeProcess {
 public:
  WorkerProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::string& binary = ZAVIK_WORKER_BINARY)
      : PipeProcess(binary, args, env) {}
  WorkerProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                WorkerPipes pipes, const std::string& binary = ZAVIK_WORKER_BINARY)
      : PipeProcess(binary, args, env, pipes) {}
};

// A fresh temporary folder with a project root, a store path beside it (outside the root),
// an auth-token file and the environment a worker needs for them.
class WorkerSandbox {
 public:
  WorkerSandbox();
  ~WorkerSandbox();
  WorkerSandbox(const WorkerSandbox&) = delete;
  WorkerSandbox& operator=(const WorkerSandbox&) = delete;

  std::filesystem::path dir;
  std::filesystem::path project_root;
  std::filesystem::path store;
  std::filesystem::path auth_file;
  std::string token = "tok-secret-1";
  std::string fingerprint;  // of the canonical project root
  std::map<std::string, std::string> env;

  // Writes a file in the sandbox and returns its path.
  std::filesystem::path write_file(const std::string& name, std::string_view content);

  // Request lines with this sandbox's credentials.
  std::string meta(std::string_view request_id) const;
  std::string line(std::string_view id, std::string_view method, std::string_view request_id,
                   std::string_view params = "") const;
  // The params of an initialize that passes for the default environment.
  std::string handshake_params() const;
  std::string initialize_line(std::string_view id = "init-1",
                              std::string_view request_id = "req-init-1") const;
};

// A well-formed permission grant as a JSON object text, for model configuration documents.
inline constexpr std::string_view kGrantJson =
    R"({"grantId":"g-1","userId":"u","tenantId":"t","projectId":"p","mode":"manual",)"
    R"("allow":["read_file"],"deny":[],"issuedAtMs":1,"expiresAtMs":2,)"
    R"("source":"control_plane","signature":"c2ln"})";

// SHA-256 of the worker binary, as sha256sum prints it.
std::string worker_binary_sha256();

}  // namespace zavik::worker::testing
