// Test support for the updater: a scratch folder, a test certificate authority and a server
// certificate for 127.0.0.1 made with the openssl tool, minisign key pairs and signatures made
// with the minisign tool, tarballs written entry by entry with libarchive (any entry a
// package could hold, hostile ones included), an installation folder, and a snapshot of a
// folder tree to show that nothing changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace talvo::shell::updater_testing {

struct Scratch {
  Scratch();
  ~Scratch();
  std::filesystem::path dir;
};

// Runs a shell command line; fails the test (and returns false) unless it exits with 0.
bool run_tool(const std::string& command_line);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

struct TestTls {
  std::string ca_file;  // the authority's certificate (PEM), for the client
  std::string certificate_pem;  // the server's, for 127.0.0.1
  std::string key_pem;
};
TestTls make_test_tls(const std::filesystem::path& dir);

struct SigningKey {
  std::filesystem::path secret_file;
  std::string public_file;  // the public-key file's text
  std::string pubkey;       // its base64, as the updater's settings hold it
};
SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name);

// The base64 of the minisign signature file of `data`: prehashed, or legacy with `legacy`.
std::string sign(const SigningKey& key, const std::filesystem::path& dir, std::string_view data,
                 bool legacy = false, const std::string& trusted_comment = "release package");

struct TarEntry {
  enum class Kind { File, Directory, Symlink, Hardlink, CharDevice, Fifo };
  std::string path;
  Kind kind = Kind::File;
  std::string content;  // File
  std::string target;   // Symlink, Hardlink
  unsigned mode = 0644;
};
// A gzip-compressed tar of the entries, in order.
std::string make_tarball(const std::vector<TarEntry>& entries);
// A package tree as the shell's one would be: bin/, a desktop entry, an icon.
std::vector<TarEntry> package_entries(const std::string& marker);

// ROOT/versions/<version>/bin/talvo-project-agent, ROOT/current -> versions/<version>.
std::filesystem::path make_installation(const std::filesystem::path& dir,
                                        const std::string& version);

// Every path below `root` with its kind and content (a link's target), to compare.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

}  // namespace talvo::shell::updater_testing
