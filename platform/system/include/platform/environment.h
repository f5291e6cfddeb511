// Environment: the process's environment variables as the programs read them. A variable is
// absent, present but not UTF-8, or a text; values are bytes, so a test can plant any of the
// three. LinuxEnvironment reads the real process environment; MapEnvironment is the stand-in
// tests pass instead of calling setenv.
//
// Thread-safety: reads may run concurrently. MapEnvironment is filled before it is shared; the
// real environment must not be changed (setenv) while other threads read it.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

enum class EnvError { Absent, NotUnicode };

using EnvVariables = std::vector<std::pair<std::string, std::string>>;

class Environment {
 public:
  virtual ~Environment() = default;

  // The variable's bytes, or nothing when it is absent.
  virtual std::optional<std::string> raw(std::string_view name) const = 0;
  // Every variable in the environment's own order (what a child inherits).
  virtual EnvVariables variables() const = 0;

  // The variable as UTF-8 text.
  std::expected<std::string, EnvError> text(std::string_view name) const;
  // The variable, untrimmed, when it is present, UTF-8 and holds more than Unicode white space.
  std::optional<std::string> non_blank(std::string_view name) const;
};

class LinuxEnvironment final : public Environment {
 public:
  std::optional<std::string> raw(std::string_view name) const override;
  EnvVariables variables() const override;
};

class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::pair<std::string, std::string>> vars);

  // Adds the variable, or replaces its value in place.
  MapEnvironment& set(std::string name, std::string value);
  MapEnvironment& unset(std::string_view name);

  std::optional<std::string> raw(std::string_view name) const override;
  EnvVariables variables() const override { return vars_; }

 private:
  EnvVariables vars_;
};

}  // namespace platform
