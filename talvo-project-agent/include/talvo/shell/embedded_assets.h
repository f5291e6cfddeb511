// EmbeddedAssetTable: the web UI's files compiled into the shell, each stored as its own
// compressed stream, with the script hash sources that the pages need under the content
// security policy. The desktop backends serve the main window from it; the application
// context holds it unchanged.
//
// The table is a cheap handle to constant data: copies share that data, and every operation
// is const, so any thread may use a table at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace talvo::shell {

// A Content Security Policy hash source such as 'sha256-...', quotes included.
struct CspHashSource {
  enum class Kind { Script, Style } kind = Kind::Script;
  std::string_view text;
  bool operator==(const CspHashSource&) const = default;
};

// One embedded file: its path ("/" first, "/" between folders, matched byte for byte) and its
// bytes as stored, still compressed.
struct EmbeddedFile {
  std::string_view path;
  std::span<const std::uint8_t> stored;
};

class EmbeddedAssetTable {
 public:
  // The layout of the constant tables belongs to the file that defines them.
  struct Data;

  // An empty table: no files, no hash sources.
  EmbeddedAssetTable() = default;
  explicit EmbeddedAssetTable(const Data* data) : data_(data) {}

  // The framework's set-up step; the table needs none.
  void setup() const {}
  // The file's uncompressed bytes, decompressed afresh on every call; none for a path that
  // names no file or whose stored bytes do not decompress.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  // Every file with its stored bytes.
  std::vector<EmbeddedFile> list() const;
  // For an HTML page: the hash sources that apply to every page followed by the page's own.
  std::vector<CspHashSource> page_hashes(std::string_view html_path) const;

  const Data* data() const { return data_; }

 private:
  const Data* data_ = nullptr;
};

// The table of the web UI built into this executable.
EmbeddedAssetTable embedded_asset_table();

}  // namespace talvo::shell
