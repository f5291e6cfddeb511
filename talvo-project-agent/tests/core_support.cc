/*
 * Gives the core tests a temporary folder that is removed with everything in it, small executable
 * stub files, and a run of the driver binary in a forked child. run_core_command builds the
 * child's argument list, an environment holding at most PATH, and the working folder before it
 * forks. The child's standard output and error go to files in the function's own scratch folder.
 * The parent polls for exit under a 60-second limit, then reads both files back into a DriverRun.
 * That scratch folder is removed when the function returns.
 */
#include "core_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

namespace talvo::shell::testing {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "talvo-core-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  // canonical resolves any symlink in the temp path, so callers get the folder's real location
  // rather than an alias of it.
  path_ = fs::canonical(pattern);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, ec);
}

void write_stub(const fs::path& folder, const std::string& name, mode_t mode) {
  fs::path file = folder / name;
  std::ofstream(file) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(::chmod(file.c_str(), mode), 0) << file;
}

namespace {

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

DriverRun run_core_command(const std::vector<std::string>& args, const std::optional<std::string>& path,
                           const std::optional<fs::path>& cwd) {
  ScratchFolder io;
  const fs::path out_file = io.path() / "stdout";
  const fs::path err_file = io.path() / "stderr";

  // Everything the child needs is prepared before fork.
  std::string binary = TALVO_CORE_COMMAND;
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers stay valid because argv_text is never resized after this loop.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // With no PATH, envp holds only the terminating null, so the driver starts with an empty
  // environment.
  std::string path_entry = path ? "PATH=" + *path : "";
  std::vector<char*> envp;
  if (path) envp.push_back(path_entry.data());
  envp.push_back(nullptr);
  std::string dir = cwd ? cwd->string() : "";

  // O_CLOEXEC closes the originals at execve, while the dup2 copies on 0, 1 and 2 do not carry the
  // flag and stay open in the driver.
  int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  DriverRun run;
  if (out < 0 || err < 0 || in < 0) {
    ADD_FAILURE() << "cannot open the driver's standard files";
    return run;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child reports a failed chdir or execve as exit code 127, and _exit keeps it from running
    // the parent's exit handlers.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  ::close(in);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return run;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.exit_code = -1000;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // For example, exit(3) gives 3, and a child killed by signal 9 gives -9.
  if (run.exit_code != -1000) run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  run.out = slurp(out_file);
  run.err = slurp(err_file);
  return run;
}

}  // namespace talvo::shell::testing
