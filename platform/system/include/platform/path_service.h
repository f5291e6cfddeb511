// PathService: the folders a desktop program keeps its files in, and where it runs from. Each
// answer may fail; the error says why the folder could not be resolved.
//
// LinuxPathService follows the XDG layout for one application identifier:
//   data     = $XDG_DATA_HOME (an absolute path; else $HOME/.local/share) / identifier
//   log      = data / "logs"
//   resource = the executable's folder / "../lib" / program folder name
//   temp     = $TMPDIR when set and not empty, else "/tmp"
// With neither XDG_DATA_HOME nor an absolute HOME there is nothing to derive the data folder
// from, so it (and the log folder) cannot be resolved. FakePathService answers what a test sets.
//
// Thread-safety: every call may run concurrently; FakePathService is set up before sharing.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/environment.h"
#include "platform/system_error.h"

namespace platform {

using PathResult = std::expected<std::filesystem::path, SystemError>;

class PathService {
 public:
  virtual ~PathService() = default;
  virtual PathResult resource_dir() const = 0;
  virtual PathResult data_dir() const = 0;
  virtual PathResult log_dir() const = 0;
  virtual PathResult current_exe() const = 0;
  virtual PathResult current_dir() const = 0;
  virtual PathResult temp_dir() const = 0;
};

class LinuxPathService final : public PathService {
 public:
  // `env` must outlive this object.
  LinuxPathService(const Environment& env, std::string identifier, std::string program_folder);
  PathResult resource_dir() const override;
  PathResult data_dir() const override;
  PathResult log_dir() const override;
  PathResult current_exe() const override;
  PathResult current_dir() const override;
  PathResult temp_dir() const override;

 private:
  const Environment& env_;
  std::string identifier_;
  std::string program_folder_;
};

class FakePathService final : public PathService {
 public:
  // Every answer starts as a failure; a test sets the ones it needs.
  FakePathService();
  PathResult resource_dir() const override { return resource; }
  PathResult data_dir() const override { return data; }
  PathResult log_dir() const override { return log; }
  PathResult current_exe() const override { return exe; }
  PathResult current_dir() const override { return cwd; }
  PathResult temp_dir() const override { return temp; }

  PathResult resource, data, log, exe, cwd, temp;
};

// The failure FakePathService starts with, also handy for a test that sets one back.
SystemError unresolved_folder();

}  // namespace platform
