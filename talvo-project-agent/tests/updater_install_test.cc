// Downloading, verifying and installing update packages: a package signed with the minisign
// tool downloads with its progress in order and installs into a temporary installation; every
// package that must not be installed (a changed byte, another key, a wrong key id, a changed
// trusted comment, hostile tar entries, an installation that cannot be written) is refused and
// leaves the installation exactly as it was.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "base/encoding.h"
#include "json/parse.h"
#include "talvo/shell/update_installation.h"
#include "talvo/shell/update_signature.h"
#include "updater_harness.h"

namespace talvo::shell {
namespace {

using namespace updater_testing;
namespace fs = std::filesystem;

// The description has only a platform entry, for linux-x86_64, which is the harness's target.
std::string release_json(const std::string& version, const std::string& url,
                         const std::string& signature) {
  return R"({"version":")" + version + R"(","notes":"n","platforms":{"linux-x86_64":{"url":")" +
         url + R"(","signature":")" + signature + R"("}}})";
}

// Serves the description and the package; the package in pieces, so progress has several steps.
void serve(UpdaterHarness& h, const std::string& version, const std::string& package,
           const std::string& signature) {
  // The package URL is this server's /pkg.tar.gz, which is the target the handler serves.
  const std::string description = release_json(version, h.server.url("/pkg.tar.gz"), signature);
  // The handler answers by target, so the description and the package can be fetched in any order
  // and any number of times; any other target gets a 404.
  h.server.set_handler([description, package](const base::testing::RecordedRequest& r) {
    if (r.target == "/latest.json") return base::testing::FakeReply::text(200, description);
    if (r.target != "/pkg.tar.gz") return base::testing::FakeReply::text(404, "");
    base::testing::FakeReply reply;
    // 64 KiB pieces, each followed by a 20 ms pause; for example, a 200000-byte package goes out
    // as three pieces of 65536 bytes and one of 3392.
    for (std::size_t at = 0; at < package.size(); at += 65536) {
      reply.piece(package.substr(at, 65536)).pause(std::chrono::milliseconds(20));
    }
    return reply;
  });
}

// Returns the rid of the update found, or 0 when the answer is not a JSON object with a rid; the
// EXPECT above reports that case.
std::uint64_t checked_rid(UpdaterHarness& h) {
  const std::string answer = h.call("plugin:updater|check");
  EXPECT_TRUE(answer.starts_with("json {")) << answer;
  auto reply = json::parse(answer.substr(5));
  return reply && reply->is_object() && reply->get("rid") ? reply->get("rid")->as_u64() : 0;
}

TEST(UpdaterInstall, SignedPackageDownloadsWithProgressAndInstalls) {
  UpdaterHarness h;
  std::vector<TarEntry> entries = package_entries("new");
  // Enough incompressible bytes for several pieces.
  std::string noise;
  // A fixed seed keeps the noise, and so the package's size, the same on every run.
  std::mt19937 random(34);
  for (int i = 0; i < 200000; ++i) noise += static_cast<char>(random());
  entries.push_back({"share/data.bin", TarEntry::Kind::File, base::base64_encode(noise), "", 0644});
  const std::string package = make_tarball(entries);
  // Signed with h.key, the key the harness's updater trusts.
  serve(h, "0.2.0", package, sign(h.key, h.scratch.dir, package));

  const std::uint64_t rid = checked_rid(h);
  ASSERT_NE(rid, 0u);
  // Progress events go to channel 7; the command itself answers null once the install is done.
  EXPECT_EQ(h.call("plugin:updater|download_and_install", UpdaterHarness::args_with_rid(rid, 7)),
            "json null");

  // Started with the length, then each piece, then finished; the pieces add up.
  const auto events = h.messages_on(7);
  // Started and Finished plus at least two Progress events, since the package spans several
  // pieces.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), "{\"event\":\"Started\",\"data\":{\"contentLength\":" +
                                std::to_string(package.size()) + "}}");
  EXPECT_EQ(events.back(), "{\"event\":\"Finished\"}");
  std::uint64_t received = 0;
  // Every event between the first and the last must be Progress, and their chunkLength values must
  // sum to the package size, so no byte is lost or counted twice.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    auto e = json::parse(events[i]);
    ASSERT_TRUE(e) << events[i];
    EXPECT_EQ(*e->get("event"), json::Value("Progress"));
    received += e->get("data")->get("chunkLength")->as_u64();
  }
  EXPECT_EQ(received, package.size());

  // `current` switched, the old version kept until the new one has started.
  EXPECT_EQ(fs::read_symlink(h.root / "current"), fs::path("versions/0.2.0"));
  // Reading through current shows the new package's shell script.
  EXPECT_EQ(read_file(h.root / "current/bin/talvo-project-agent"), "#!/bin/sh\necho new\n");
  EXPECT_TRUE(fs::exists(h.root / "versions/0.1.12/bin/talvo-project-agent"));
  // The owner's execute bit survives extraction.
  EXPECT_EQ(fs::status(h.root / "current/bin/talvo-project-agent").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // A link in the package stays a link with its relative target unchanged.
  EXPECT_EQ(fs::read_symlink(h.root / "current/share/doc"), fs::path("applications"));
  // The restart follows the answer, once the command has finished.
  ASSERT_TRUE(h.plugin->wait_idle(std::chrono::seconds(30)));
  // Exactly one restart, aimed at the new version's shell under versions rather than through
  // current.
  ASSERT_EQ(h.restarted().size(), 1u);
  EXPECT_EQ(h.restarted()[0], h.root / "versions/0.2.0/bin/talvo-project-agent");

  // The old version's start changes nothing; the new one's removes the old.
  finish_started_version(h.root, h.root / "versions/0.1.12");
  EXPECT_TRUE(fs::exists(h.root / "versions/0.1.12"));
  finish_started_version(h.root, h.root / "versions/0.2.0");
  // Only the new version's start removes the old version's folder, and current still resolves
  // afterwards.
  EXPECT_FALSE(fs::exists(h.root / "versions/0.1.12"));
  EXPECT_TRUE(fs::exists(h.root / "current/bin/talvo-project-agent"));
}

TEST(UpdaterInstall, DownloadThenInstallAndTheLegacySignatureForm) {
  UpdaterHarness h;
  const std::string package = make_tarball(package_entries("legacy"));
  // The same flow as above, but with the legacy signature form.
  serve(h, "0.1.13", package, sign(h.key, h.scratch.dir, package, /*legacy=*/true));
  const std::uint64_t rid = checked_rid(h);
  // Installing before downloading is refused.
  EXPECT_EQ(h.call("plugin:updater|install", UpdaterHarness::args_with_rid(rid)),
            "error the update has not been downloaded yet");
  // download alone keeps the package but leaves current unchanged and restarts nothing.
  EXPECT_EQ(h.call("plugin:updater|download", UpdaterHarness::args_with_rid(rid, 3)), "json null");
  EXPECT_EQ(fs::read_symlink(h.root / "current"), fs::path("versions/0.1.12"));
  EXPECT_TRUE(h.restarted().empty());
  // install then uses the downloaded package and needs no onEvent channel.
  EXPECT_EQ(h.call("plugin:updater|install", UpdaterHarness::args_with_rid(rid)), "json null");
  EXPECT_EQ(fs::read_symlink(h.root / "current"), fs::path("versions/0.1.13"));
  ASSERT_TRUE(h.plugin->wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(h.restarted().size(), 1u);
  // Unknown ids and missing arguments.
  EXPECT_EQ(h.call("plugin:updater|install", UpdaterHarness::args_with_rid(99)),
            "error no update is known by the resource id 99");
  // download requires onEvent; without it the error names the missing key.
  EXPECT_EQ(h.call("plugin:updater|download", UpdaterHarness::args_with_rid(rid)),
            "error invalid args `onEvent` for command `plugin:updater|download`: missing required "
            "key `onEvent`");
  // An unknown updater command answers with a not-found error.
  EXPECT_EQ(h.call("plugin:updater|nothing"), "error Command plugin:updater|nothing not found");
}

// A signature file's lines, base64 in and out, with one line replaced.
std::string with_line(const std::string& signature_b64, int index, const std::string& line) {
  // Decodes the base64 signature file and splits it on newlines; index 0 is the first line, and
  // every line is written back with a trailing newline.
  auto raw = base::base64_decode(signature_b64);
  std::string text(raw->begin(), raw->end());
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // index must name a line that exists in the file.
  lines[static_cast<std::size_t>(index)] = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return base::base64_encode(out);
}

// The signature line with its key id taken from another signature's.
std::string with_key_id_of(const std::string& signature_b64, const std::string& donor_b64) {
  // Takes the second line of the decoded file, which is itself base64, and decodes it to raw
  // bytes.
  auto line_of = [](const std::string& b64) {
    auto raw = base::base64_decode(b64);
    std::string text(raw->begin(), raw->end());
    std::size_t a = text.find('\n') + 1;
    return *base::base64_decode(text.substr(a, text.find('\n', a) - a));
  };
  auto sig = line_of(signature_b64);
  auto donor = line_of(donor_b64);
  // Overwrites bytes 2 to 9 of that line with the donor's; the cases below treat these bytes as
  // the key id, and the rest of the line stays.
  std::copy(donor.begin() + 2, donor.begin() + 10, sig.begin() + 2);
  return with_line(signature_b64, 1, base::base64_encode(sig));
}

TEST(UpdaterInstall, EveryPackageThatMustNotInstallLeavesTheInstallationAsItWas) {
  using K = TarEntry::Kind;
  // Adds the extra entries to an ordinary package, so each hostile entry sits beside a valid
  // shell.
  auto with = [](std::vector<TarEntry> extra) {
    auto entries = package_entries("hostile");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return make_tarball(entries);
  };
  struct Case {
    const char* name;
    std::function<std::pair<std::string, std::string>(UpdaterHarness&)> package_and_signature;
    std::string error_start;
  };
  // Built once; each case signs it afresh with the keys of its own harness.
  const std::string good = make_tarball(package_entries("good"));
  const std::vector<Case> cases = {
      {"one byte changed",
       [&](UpdaterHarness& h) {
         std::string changed = good;
         // Flips one bit in the middle of the package, while the signature covers the unchanged
         // bytes.
         changed[changed.size() / 2] ^= 0x01;
         return std::pair{changed, sign(h.key, h.scratch.dir, good)};
       },
       "the update's signature does not match its content"},
      {"one byte changed, legacy form",
       [&](UpdaterHarness& h) {
         std::string changed = good;
         changed[changed.size() / 3] ^= 0x40;
         return std::pair{changed, sign(h.key, h.scratch.dir, good, true)};
       },
       "the update's signature does not match its content"},
      {"signed by another key",
       [&](UpdaterHarness& h) {
         // The expected error stops at "with key " because the rest names a key id that differs on
         // every run.
         SigningKey other = make_signing_key(h.scratch.dir, "other");
         return std::pair{good, sign(other, h.scratch.dir, good)};
       },
       "the update was signed with key "},
      {"signed by another key that claims the right key id",
       [&](UpdaterHarness& h) {
         SigningKey other = make_signing_key(h.scratch.dir, "forger");
         // The forger's signature carries the trusted key's id, so the id check passes and the
         // refusal must come from verifying the signature itself.
         return std::pair{good, with_key_id_of(sign(other, h.scratch.dir, good),
                                               sign(h.key, h.scratch.dir, good))};
       },
       "the update's signature does not match its content"},
      {"the right signature with a wrong key id",
       [&](UpdaterHarness& h) {
         SigningKey other = make_signing_key(h.scratch.dir, "elsewhere");
         // A valid signature carrying another key's id is refused at the id check, before any
         // verification.
         return std::pair{good, with_key_id_of(sign(h.key, h.scratch.dir, good),
                                               sign(other, h.scratch.dir, good))};
       },
       "the update was signed with key "},
      {"a changed trusted comment",
       [&](UpdaterHarness& h) {
         // Line index 2 is the trusted comment; changing it breaks the global signature that
         // covers it.
         return std::pair{good, with_line(sign(h.key, h.scratch.dir, good), 2,
                                          "trusted comment: release package, really")};
       },
       "the update's trusted comment does not match its global signature"},
      {"not a signature file",
       [&](UpdaterHarness&) { return std::pair{good, base::base64_encode(std::string("junk"))}; },
       "the update's signature cannot be read"},
      {"an entry with ../",
       [&](UpdaterHarness& h) {
         // .. segments that climb above the package's folder are refused even when the path starts
         // inside bin.
         auto p = with({{"bin/../../escaped", K::File, "x", "", 0644}});
         return std::pair{p, sign(h.key, h.scratch.dir, p)};
       },
       "the update package was refused: an entry leaves the package's folder"},
      {"an absolute path",
       [&](UpdaterHarness& h) {
         auto p = with({{"/tmp/talvo-updater-absolute", K::File, "x", "", 0644}});
         return std::pair{p, sign(h.key, h.scratch.dir, p)};
       },
       "the update package was refused: an entry has an absolute path"},
      {"a link that escapes",
       [&](UpdaterHarness& h) {
         // share/out pointing at ../../.. resolves above the package's root.
         auto p = with({{"share/out", K::Symlink, "", "../../..", 0777}});
         return std::pair{p, sign(h.key, h.scratch.dir, p)};
       },
       "the update package was refused: a link points out of the package's folder"},
      {"a link to an absolute path",
       [&](UpdaterHarness& h) {
         auto p = with({{"share/passwd", K::Symlink, "", "/etc/passwd", 0777}});
         return std::pair{p, sign(h.key, h.scratch.dir, p)};
       },
       "the update package was refused: a link points out of the package's folder"},
      {"a write through a link",
       [&](UpdaterHarness& h) {
         // up points at the package's parent, so up/escaped would be written outside the package;
         // the link itself is refused first.
         auto p = with({{"up", K::Symlink, "", "..", 0777}, {"up/escaped", K::File, "x", "", 0644}});
         return std::pair{p, sign(h.key, h.scratch.dir, p)};
       },
       "the update package was refused: a link points out of the package's folder"},
      {"a write through a link that stays inside",
       [&](UpdaterHarness& h) {
         // share/here resolves to share/../bin, which is inside the package, yet an entry beneath
         // any link is still refused as a rule of its own.
         auto p = with({{"share/here", K::Symlink, "", "../bin", 0777},
                        {"share/here/added", K::File, "x", "", 0644}});
         return std::pair{p, sign(h.key, h.scratch.dir, p)};
       },
       "the update package was refused: an entry lies beneath a link"},
      {"a chain of links that climbs out",
       [&](UpdaterHarness& h) {
         // share/top pointing at .. resolves to the package's root, which is allowed; share/out
         // pointing at top/.. resolves through top to the root's parent, so only the chain
         // escapes.
         auto p = with({{"share/top", K::Symlink, "", "..", 0777},
                        {"share/out", K::Symlink, "", "top/..", 0777}});
         return std::pair{p, sign(h.key, h.scratch.dir, p)};
       },
       "the update package was refused: a link points out of the package's folder"},
      {"a hard link",
       [&](UpdaterHarness& h) {
         // A hard link is refused whatever it names.
         auto p = with({{"bin/hard", K::Hardlink, "", "/etc/passwd", 0644}});
         return std::pair{p, sign(h.key, h.scratch.dir, p)};
       },
       "the update package was refused: an entry is a hard link"},
      {"a device file",
       [&](UpdaterHarness& h) {
         auto p = with({{"bin/null", K::CharDevice, "", "", 0666}});
         return std::pair{p, sign(h.key, h.scratch.dir, p)};
       },
       "the update package was refused: an entry is a device, pipe or socket file"},
      {"a pipe",
       [&](UpdaterHarness& h) {
         auto p = with({{"bin/pipe", K::Fifo, "", "", 0666}});
         return std::pair{p, sign(h.key, h.scratch.dir, p)};
       },
       "the update package was refused: an entry is a device, pipe or socket file"},
      {"no shell in it",
       [&](UpdaterHarness& h) {
         // A valid signature is not enough: the package must hold the shell.
         auto p = make_tarball({{"share/readme", K::File, "x", "", 0644}});
         return std::pair{p, sign(h.key, h.scratch.dir, p)};
       },
       "the update package was refused: it holds no bin/talvo-project-agent"},
      {"not a tarball",
       [&](UpdaterHarness& h) {
         // Signed, but not a tarball; only the common prefix of the refusal is expected.
         std::string p = "plain text, signed";
         return std::pair{p, sign(h.key, h.scratch.dir, p)};
       },
       "the update package was refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case, so no case sees another's installation, rids or server state.
    UpdaterHarness h;
    auto [package, signature] = c.package_and_signature(h);
    serve(h, "0.2.0", package, signature);
    // The installation is compared after the refusal and must be unchanged in every case.
    const auto before = snapshot(h.scratch.dir / "install");
    const std::uint64_t rid = checked_rid(h);
    const std::string answer =
        h.call("plugin:updater|download_and_install", UpdaterHarness::args_with_rid(rid, 1));
    // A prefix match, because some errors go on with details that vary.
    EXPECT_TRUE(answer.starts_with("error " + c.error_start)) << answer;
    EXPECT_EQ(snapshot(h.scratch.dir / "install"), before);
    ASSERT_TRUE(h.plugin->wait_idle(std::chrono::seconds(30)));
    EXPECT_TRUE(h.restarted().empty());
    // Every case checks that neither the absolute-path target nor an escaped file exists, whatever
    // the case tried.
    EXPECT_FALSE(fs::exists("/tmp/talvo-updater-absolute"));
    EXPECT_FALSE(fs::exists(h.scratch.dir / "escaped"));
  }
}

TEST(UpdaterInstall, AnInstallationThatCannotBeWrittenIsRefusedWhole) {
  Scratch scratch;
  const fs::path root = make_installation(scratch.dir, "0.1.12");
  const std::string package = make_tarball(package_entries("new"));
  const auto before = snapshot(root);
  // Not writable by its owner's group or others; the install runs as another user (when the
  // tests run as root, which writes anywhere) or as the owner once the owner cannot write it.
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  // Others get read and search on the scratch folder so that a different user can reach root at
  // all.
  fs::permissions(scratch.dir, fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  std::string text;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package.data()),
                                            package.size());
  // Not running as root: taking the owner's write bit away is enough to make root unwritable.
  if (::geteuid() != 0) {
    fs::permissions(root, read_only);
    auto result = install_update_package(root, "0.2.0", bytes);
    text = result ? "installed" : result.error();
    // Owner write is restored after the attempt, so that removing the folder is not blocked by it.
    fs::permissions(root, fs::perms::owner_write, fs::perm_options::add);
  } else {
    // Running as root: root keeps owner write, and the child runs as another user, for whom only
    // the read and execute bits apply.
    fs::permissions(root, read_only | fs::perms::owner_write);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The child has its own memory, so its result comes back through the pipe.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      // If dropping the ids fails, exit 2 so that the parent's assertion fails instead of
      // installing as root.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      auto result = install_update_package(root, "0.2.0", bytes);
      const std::string said = result ? "installed" : result.error();
      [[maybe_unused]] auto n = ::write(pipe_fds[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char buffer[512];
    // Reads until end of file, which comes when the child exits; the parent closed its own write
    // end first, otherwise the read would never end.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit status 0 shows that the child dropped its ids and reported a result.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The error names root, the system's reason and what the user can do instead.
  EXPECT_EQ(text, "the installation at " + root.string() +
                      " cannot be written (Permission denied); update it as the user who owns "
                      "it, or install the new package by hand");
  EXPECT_EQ(snapshot(root), before);
}

TEST(UpdaterInstall, InstallationIsFoundOnlyInItsLayout) {
  Scratch scratch;
  const fs::path root = make_installation(scratch.dir, "0.1.12");
  // A shell under versions/<version>/bin, with current present, leads back to root.
  EXPECT_EQ(locate_installation(root / "versions/0.1.12/bin/talvo-project-agent"), root);
  // A shell directly under a bin folder is not in the layout.
  EXPECT_EQ(locate_installation(scratch.dir / "bin/talvo-project-agent"), std::nullopt);
  EXPECT_EQ(locate_installation("/usr/bin/talvo-project-agent"), std::nullopt);
  fs::remove(root / "current");
  // Without current, the same shell path no longer counts as an installation.
  EXPECT_EQ(locate_installation(root / "versions/0.1.12/bin/talvo-project-agent"), std::nullopt);
  // A copy that is not in an installation says so instead of writing anywhere.
  UpdaterHarness h([](UpdaterSettings& s) { s.installation = [] { return std::optional<fs::path>(); }; });
  // With installation returning nothing, the download is refused with the text below and nothing
  // is written.
  const std::string package = make_tarball(package_entries("x"));
  serve(h, "0.2.0", package, sign(h.key, h.scratch.dir, package));
  const std::uint64_t rid = checked_rid(h);
  EXPECT_EQ(h.call("plugin:updater|download_and_install", UpdaterHarness::args_with_rid(rid, 1)),
            "error this copy of Zavik was not installed from an update package, so it cannot "
            "update itself; install the new version by hand");
}

}  // namespace
}  // namespace talvo::shell
