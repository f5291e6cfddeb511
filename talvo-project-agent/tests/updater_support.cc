/*
 * Builds fixtures for updater tests by running the openssl and minisign tools, writing gzip
 * tarballs in memory with libarchive, and laying out installation trees. A Scratch owns a fresh
 * temporary folder that the other helpers write into, and its destructor removes that folder with
 * everything in it. Tools run through run_tool, which marks the test failed on a nonzero exit but
 * lets the caller go on, so later reads may find missing or empty files. snapshot maps a tree to
 * path and content so a test can compare a tree before and after.
 */
#include "updater_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/encoding.h"

namespace talvo::shell::updater_testing {

namespace fs = std::filesystem;

Scratch::Scratch() {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must end in exactly those six
  // characters and live in a writable buffer.
  std::string t = (fs::temp_directory_path() / "talvo-updater-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = t;
}

Scratch::~Scratch() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, even when the folder is already
  // gone.
  fs::remove_all(dir, ec);
}

bool run_tool(const std::string& command_line) {
  // Input from /dev/null keeps a tool from waiting on a prompt; any nonzero status from system
  // counts as a failure.
  const int status = std::system((command_line + " </dev/null >/dev/null 2>&1").c_str());
  EXPECT_EQ(status, 0) << command_line;
  return status == 0;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  // Parent folders are made first, so callers can write deep paths such as
  // versions/<version>/bin/talvo-project-agent; trunc replaces any earlier content.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TestTls make_test_tls(const fs::path& dir) {
  const std::string d = dir.string();
  // -nodes leaves the keys unencrypted, so openssl asks for no passphrase.
  run_tool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
           "-subj /CN=updater-test-ca -keyout " + d + "/ca.key -out " + d + "/ca.pem");
  write_file(dir / "server.ext",
             "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  run_tool("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
           "-keyout " + d + "/server.key -out " + d + "/server.csr");
  // -CAcreateserial also writes a serial file next to ca.pem.
  run_tool("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
           "/ca.key -CAcreateserial -days 2 -extfile " + d + "/server.ext -out " + d +
           "/server.pem");
  // The authority comes back as a path, while the server's certificate and key come back as PEM
  // text.
  return {d + "/ca.pem", read_file(dir / "server.pem"), read_file(dir / "server.key")};
}

SigningKey make_signing_key(const fs::path& dir, const std::string& name) {
  SigningKey key;
  key.secret_file = dir / (name + ".key");
  const fs::path pub = dir / (name + ".pub");
  // -W makes a key without a password, so signing needs no prompt.
  run_tool("minisign -G -W -p " + pub.string() + " -s " + key.secret_file.string());
  key.public_file = read_file(pub);
  key.pubkey = base::base64_encode(key.public_file);
  return key;
}

std::string sign(const SigningKey& key, const fs::path& dir, std::string_view data, bool legacy,
                 const std::string& trusted_comment) {
  // One counter for the whole process gives each call its own file, such as signed-1 and then
  // signed-2, so signatures made into one folder never overwrite each other.
  static int n = 0;
  const fs::path file = dir / ("signed-" + std::to_string(++n));
  write_file(file, data);
  const fs::path sig = fs::path(file.string() + ".minisig");
  // -l gives the legacy signature; without it the signature is prehashed.
  run_tool("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + key.secret_file.string() +
           " -m " + file.string() + " -x " + sig.string() + " -t '" + trusted_comment + "'");
  return base::base64_encode(read_file(sig));
}

std::string make_tarball(const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // 1 << 22 is a 4,194,304-byte buffer; used receives how many bytes have been written into it.
  std::vector<char> buffer(1 << 22);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::Directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.target.c_str());
        break;
      // A hard link is typed as a regular file with no size and names its target.
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.target.c_str());
        break;
      case TarEntry::Kind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
      case TarEntry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    // Entries go out in vector order, each with its header before any data.
    archive_write_header(a, entry);
    // Only regular files with content get a body, which matches the size set above.
    if (e.kind == TarEntry::Kind::File && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes the gzip trailer, so used is final only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

std::vector<TarEntry> package_entries(const std::string& marker) {
  using K = TarEntry::Kind;
  // The marker goes into each binary, so a test can tell which package was installed; share/doc is
  // a relative link to the sibling applications folder.
  return {
      {"bin", K::Directory, "", "", 0755},
      {"bin/talvo-project-agent", K::File, "#!/bin/sh\necho " + marker + "\n", "", 0755},
      {"bin/zavik-agent-worker", K::File, "worker " + marker, "", 0755},
      {"bin/zavik-native-sandbox", K::File, "sandbox " + marker, "", 0755},
      {"share/applications/com.talvo.project-agent.desktop", K::File, "[Desktop Entry]\n", "", 0644},
      {"share/icons/hicolor/256x256/apps/talvo-project-agent.png", K::File, "png", "", 0644},
      {"share/doc", K::Symlink, "", "applications", 0777},
  };
}

fs::path make_installation(const fs::path& dir, const std::string& version) {
  const fs::path root = dir / "install";
  write_file(root / "versions" / version / "bin" / "talvo-project-agent", "#!/bin/sh\necho old\n");
  // The relative target resolves against root, so current points to versions/<version>.
  fs::create_directory_symlink(fs::path("versions") / version, root / "current");
  return root;
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator does not follow symlinks, so a linked folder is recorded once, as a link.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path p = it->path();
    const std::string key = fs::relative(p, root).string();
    // Links are checked first because is_directory follows them and would report current as "dir".
    if (it->is_symlink()) {
      out[key] = "link " + fs::read_symlink(p).string();
    } else if (it->is_directory()) {
      out[key] = "dir";
    } else {
      out[key] = "file " + read_file(p);
    }
  }
  return out;
}

}  // namespace talvo::shell::updater_testing
