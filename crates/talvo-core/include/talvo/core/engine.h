// The run engine contract: what the engine receives to start a run for a recipe. A plain value;
// nothing in the core starts runs yet, the shell's facade smoke builds one to show the shape.
#pragma once

#include <string>
#include <vector>

#include "json/value.h"

namespace talvo::core {

struct RunEngineInput {
  std::string project_id;
  std::string recipe_id;
  json::Value input;
  std::vector<std::string> input_refs;
  std::string run_id;
  bool operator==(const RunEngineInput&) const = default;
};

}  // namespace talvo::core
