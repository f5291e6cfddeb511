/*
 * Builds a throwaway worker sandbox and composes the JSON request lines that tests send to it. The
 * constructor creates a uniquely named temp folder with a project subfolder, writes the auth
 * token, and derives the root fingerprint. It then fills the environment from these values. meta,
 * line and handshake_params reuse the same token and fingerprint, so requests match the worker's
 * configuration. The destructor deletes the whole folder.
 */
#include "worker_process.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "base/crypto.h"
#include "base/uuid.h"

namespace zavik::worker::testing {
namespace fs = std::filesystem;

WorkerSandbox::WorkerSandbox() {
  // The UUID suffix keeps sandboxes from concurrent tests apart.
  dir = fs::temp_directory_path() / ("zavik-worker-test-" + base::uuid_v7());
  fs::create_directories(dir / "project");
  // canonical needs an existing path, so the folder is created first; the fingerprint is hashed
  // from this resolved form.
  project_root = fs::canonical(dir / "project");
  store = fs::canonical(dir) / "sessions.db";
  // The file holds the token padded with spaces and a newline, while meta sends the bare token.
  auth_file = write_file("auth-token", "  " + token + "\n");
  std::string lower = project_root.string();
  // Casting through unsigned char avoids passing a negative char to tolower.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  fingerprint = base::sha256_hex(std::string_view(lower));
  env = {
      {"ZAVIK_WORKER_AUTH_FILE", auth_file.string()},
      {"ZAVIK_WORKER_ID", "worker-1"},
      {"ZAVIK_WORKER_TENANT_ID", "tenant-1"},
      {"ZAVIK_WORKER_USER_ID", "user-1"},
      {"ZAVIK_WORKER_ROLE", "owner"},
      {"ZAVIK_WORKER_MEMBERSHIP_VERSION", "mv-1"},
      {"ZAVIK_WORKER_PROJECT_ID", "proj-1"},
      {"ZAVIK_WORKER_PROJECT_ROOT", project_root.string()},
      {"ZAVIK_WORKER_ROOT_FINGERPRINT", fingerprint},
      {"ZAVIK_WORKER_SESSION_STORE", store.string()},
  };
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
}

WorkerSandbox::~WorkerSandbox() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir, ec);
}

fs::path WorkerSandbox::write_file(const std::string& name, std::string_view content) {
  fs::path p = dir / name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string WorkerSandbox::meta(std::string_view request_id) const {
  return R"({"protocolVersion":"zavik.agent/v1","authToken":")" + token +
         R"(","workerId":"worker-1","requestId":")" + std::string(request_id) + "\"}";
}

std::string WorkerSandbox::line(std::string_view id, std::string_view method,
                                std::string_view request_id, std::string_view params) const {
  // Pieces are concatenated unescaped, so ids and methods must not contain quotes or backslashes.
  std::string l = R"({"jsonrpc":"2.0","id":")" + std::string(id) + R"(","method":")" +
                  std::string(method) + R"(","meta":)" + meta(request_id);
  // With empty params the member is left out entirely.
  if (!params.empty()) l += R"(,"params":)" + std::string(params);
  return l + "}";
}

std::string WorkerSandbox::handshake_params() const {
  return R"({"host":{"minProtocol":"zavik.agent/v1","maxProtocol":"zavik.agent/v1","buildHash":")" +
         std::string(64, 'a') + R"("},"scope":{"kind":"project","scopeId":"proj-1","rootFingerprint":")" +
         fingerprint +
         R"(","tenantId":"tenant-1","userId":"user-1","role":"owner","membershipVersion":"mv-1"}})";
}

std::string WorkerSandbox::initialize_line(std::string_view id, std::string_view request_id) const {
  return line(id, "initialize", request_id, handshake_params());
}

std::string worker_binary_sha256() { return base::sha256_file_hex(ZAVIK_WORKER_BINARY).value(); }

}  // namespace zavik::worker::testing
