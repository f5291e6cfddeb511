// Every case of the public JSON Schema conformance suite, required and optional (but for the
// optional "format" cases: "format" is an annotation here), read from the copy in tests/suite
// (or JSON_SCHEMA_SUITE). Its remote documents are registered under the URIs the suite serves
// them at. A missing suite fails the test. A case that fails must belong to a group or an
// optional file on the lists below, with the reason; a listed group or file that the suite
// lacks, or a listed file that now passes, fails the test, so the lists cannot go stale
// unnoticed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/schema/schema.h"
#include "json/writer.h"

namespace json::schema {
namespace {

namespace fs = std::filesystem;

// "<draft>/<file>|<group description>" -> why the group's failing cases fail.
const std::map<std::string, std::string> kSkipped = {
    // These schemas refer to the draft's own meta-schema by its URI. Only the schema and the
    // documents registered in advance are reachable, the suite does not ship the meta-schemas,
    // and a reference that resolves nowhere does not compile.
    {"draft4/definitions.json|validate definition against metaschema", "meta-schema not registered"},
    {"draft4/ref.json|remote ref, containing refs itself", "meta-schema not registered"},
    {"draft6/definitions.json|validate definition against metaschema", "meta-schema not registered"},
    {"draft6/ref.json|remote ref, containing refs itself", "meta-schema not registered"},
    {"draft7/definitions.json|validate definition against metaschema", "meta-schema not registered"},
    {"draft7/ref.json|remote ref, containing refs itself", "meta-schema not registered"},
    {"draft2019-09/defs.json|validate definition against metaschema", "meta-schema not registered"},
    {"draft2019-09/ref.json|remote ref, containing refs itself", "meta-schema not registered"},
    {"draft2020-12/defs.json|validate definition against metaschema", "meta-schema not registered"},
    {"draft2020-12/ref.json|remote ref, containing refs itself", "meta-schema not registered"},
};

// "<draft>/optional/<file>" -> why some of the file's cases fail.
const std::map<std::string, std::string> kFailingOptionalFiles = {
    {"draft7/optional/content.json",
     "contentMediaType, contentEncoding and contentSchema are annotations, never assertions"},
    {"draft2019-09/optional/dependencies-compatibility.json",
     "\"dependencies\" is not a keyword of this draft (dependentRequired and dependentSchemas are)"},
    {"draft2020-12/optional/dependencies-compatibility.json",
     "\"dependencies\" is not a keyword of this draft (dependentRequired and dependentSchemas are)"},
    {"draft2020-12/optional/format-assertion.json",
     "\"format\" is an annotation only, even under the format-assertion vocabulary"},
};

fs::path suite_dir() {
  if (const char* env = std::getenv("JSON_SCHEMA_SUITE"); env && *env) return env;
  return JSON_SCHEMA_SUITE_DEFAULT;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Documents load_remotes(const fs::path& root) {
  Documents docs;
  fs::path remotes = root / "remotes";
  for (const auto& e : fs::recursive_directory_iterator(remotes)) {
    if (!e.is_regular_file() || e.path().extension() != ".json") continue;
    auto v = json::parse(read_file(e.path()));
    EXPECT_TRUE(v.has_value()) << e.path();
    if (!v) continue;
    std::string uri = "http://localhost:1234/" + fs::relative(e.path(), remotes).generic_string();
    EXPECT_TRUE(docs.add(uri, std::move(*v)).has_value()) << uri;
  }
  return docs;
}

struct DraftCase {
  const char* folder;
  Dialect dialect;
};

class Suite : public ::testing::TestWithParam<DraftCase> {};

TEST_P(Suite, EveryCasePassesOrIsSkippedWithAReason) {
  const fs::path root = suite_dir();
  const fs::path folder = root / "tests" / GetParam().folder;
  ASSERT_TRUE(fs::is_directory(folder)) << "conformance suite not found at " << folder;
  const Documents docs = load_remotes(root);
  CompileOptions options;
  options.default_dialect = GetParam().dialect;
  options.documents = &docs;

  std::size_t passed = 0;
  std::size_t skipped = 0;
  std::size_t total = 0;
  std::set<std::string> skip_groups_seen;
  std::set<std::string> failing_files_seen;
  std::vector<fs::path> files;
  for (const fs::path& dir : {folder, folder / "optional"}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no cases in " << folder;
  for (const fs::path& file : files) {
    const std::string file_key = std::string(GetParam().folder) + "/" +
                                 fs::relative(file, folder).generic_string();
    const bool file_listed = kFailingOptionalFiles.contains(file_key);
    auto groups = json::parse(read_file(file));
    ASSERT_TRUE(groups.has_value()) << file << ": " << groups.error().render();
    for (const json::Value& group : groups->as_array()) {
      const std::string gname = group.get("description")->as_string();
      const std::string key = std::string(GetParam().folder) + "/" + file.filename().string() + "|" + gname;
      auto skip = kSkipped.find(key);
      auto compiled = compile(*group.get("schema"), options);
      for (const json::Value& test : group.get("tests")->as_array()) {
        ++total;
        const bool want = test.get("valid")->as_bool();
        bool ok = false;
        std::string detail;
        if (!compiled) {
          detail = "does not compile: " + compiled.error().message;
        } else {
          auto r = compiled->validate(*test.get("data"));
          ok = r.has_value() == want;
          if (!ok) detail = r ? std::string("valid") : "invalid: " + r.error().message;
        }
        if (skip != kSkipped.end()) {
          skip_groups_seen.insert(key);
          if (!ok) {
            ++skipped;
            continue;
          }
        }
        if (file_listed && !ok) {
          failing_files_seen.insert(file_key);
          ++skipped;
          continue;
        }
        if (ok) {
          ++passed;
          continue;
        }
        ADD_FAILURE() << key << " | " << test.get("description")->as_string() << "\n  schema "
                      << json::to_string(*group.get("schema")) << "\n  data " << json::to_string(*test.get("data"))
                      << "\n  expected " << (want ? "valid" : "invalid") << ", got " << detail;
      }
    }
  }
  for (const auto& [key, reason] : kSkipped) {
    if (key.starts_with(std::string(GetParam().folder) + "/")) {
      EXPECT_TRUE(skip_groups_seen.contains(key)) << "skip list names a group the suite lacks: " << key;
    }
  }
  for (const auto& [key, reason] : kFailingOptionalFiles) {
    if (!key.starts_with(std::string(GetParam().folder) + "/")) continue;
    EXPECT_TRUE(fs::is_regular_file(folder / fs::path(key).lexically_relative(GetParam().folder)))
        << "failing-file list names a file the suite lacks: " << key;
    EXPECT_TRUE(failing_files_seen.contains(key)) << "listed as failing but every case passes: " << key;
  }
  std::printf("%s: %zu of %zu cases pass, %zu skipped\n", GetParam().folder, passed, total, skipped);
  RecordProperty("passed", static_cast<int>(passed));
  RecordProperty("total", static_cast<int>(total));
}

INSTANTIATE_TEST_SUITE_P(Drafts, Suite,
                         ::testing::Values(DraftCase{"draft4", Dialect::Draft4}, DraftCase{"draft6", Dialect::Draft6},
                                           DraftCase{"draft7", Dialect::Draft7},
                                           DraftCase{"draft2019-09", Dialect::Draft2019_09},
                                           DraftCase{"draft2020-12", Dialect::Draft2020_12}),
                         [](const auto& info) {
                           std::string n = info.param.folder;
                           std::erase(n, '-');
                           return n;
                         });

}  // namespace
}  // namespace json::schema
