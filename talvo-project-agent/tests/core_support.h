// Test support for the core commands: a throwaway folder, stub "tools" in it, and a run of the
// real test driver (talvo-core-command) with a chosen PATH and working folder.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvo::shell::testing {

// A fresh folder under the system temp folder, removed with its content at the end of the test.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file `name` in `folder` with this mode (0755: an executable stub; nothing ever runs it).
void write_stub(const std::filesystem::path& folder, const std::string& name, mode_t mode = 0755);

struct DriverRun {
  int exit_code = -1;  // -signal when killed, -1000 when the guard ran out
  std::string out;
  std::string err;
};

// Runs the driver with these arguments in an environment holding only PATH (none when absent),
// in `cwd` (the test's own folder when absent). Guarded by a generous time limit against hangs.
DriverRun run_core_command(const std::vector<std::string>& args, const std::optional<std::string>& path,
                           const std::optional<std::filesystem::path>& cwd = std::nullopt);

}  // namespace talvo::shell::testing
