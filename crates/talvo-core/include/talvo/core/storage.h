// How the core keeps records: one map per record kind, keyed by the record's id and ordered by
// the id's bytes (unsigned: "B" < "a" < "ab" < "b", non-ASCII after ASCII; no locale, no case
// folding). Inserting an id that is present replaces the record. Also the two records that are
// plain storage: Project and Artifact.
//
// The helpers take no lock; the map's owner serialises writes (see CoreStore).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo::core {

struct Project {
  std::string id;
  std::string name;
  std::string domain;
  std::string status;  // not interpreted by the core
  std::string origin;
  std::string goal;
  std::vector<std::string> tags;
  std::string storage_uri;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Project&) const = default;
};

struct Artifact {
  std::string id;
  std::string project_id;
  std::string work_unit_id;
  std::string name;
  std::string kind;
  std::string uri;
  std::string producer;
  std::string run_id;
  std::string status;
  std::string review_status;
  std::string created_at;
  std::string updated_at;
  std::optional<double> score;
  std::uint32_t version = 0;
  bool operator==(const Artifact&) const = default;
};

// std::less<> over std::string compares bytes as unsigned char and allows string_view lookups.
template <class T>
using RecordMap = std::map<std::string, T, std::less<>>;

// Files the record under a copy of its id, replacing any record already there.
template <class T>
void put_record(RecordMap<T>& map, T record) {
  std::string key = record.id;
  map.insert_or_assign(std::move(key), std::move(record));
}

// A view of the record filed under exactly `id`, or null.
template <class T>
const T* find_record(const RecordMap<T>& map, std::string_view id) {
  auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

// Copies of the records that `keep` accepts, in ascending id order.
template <class T, class Keep>
std::vector<T> copy_records_if(const RecordMap<T>& map, Keep keep) {
  std::vector<T> out;
  for (const auto& [id, record] : map) {
    if (keep(record)) out.push_back(record);
  }
  return out;
}

// Copies of the records whose project_id equals `project_id` byte for byte.
template <class T>
std::vector<T> copy_project_records(const RecordMap<T>& map, std::string_view project_id) {
  return copy_records_if(map, [project_id](const T& r) { return r.project_id == project_id; });
}

}  // namespace talvo::core
