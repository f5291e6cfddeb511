// The program the end-to-end tests run inside the sandbox. Modes:
//   exit N                 exits with N
//   signal                 ends itself with SIGKILL
//   report ARGS...         prints cwd=, one arg= line per argument (hex) and env= lines
//   hold                   creates ./started, waits for ./release
//   spawn TOKEN [hold]     leaves two background processes (one in its own session) that
//                          carry TOKEN, then holds or exits
//   linger TOKEN           sleeps (a background process of spawn)
//   escape KEY=HEX...      tries to get out (values hex-encoded, so that the launcher does
//                          not rewrite host paths in them); prints
//                          "attempt NAME blocked|ESCAPED detail" and exits with the number
//                          of attempts that got through
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

extern char** environ;

namespace {

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void hold() {
  int fd = open("started", O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) close(fd);
  for (int i = 0; i < 6000; ++i) {  // 30 s at most
    if (access("release", F_OK) == 0) return;
    usleep(5000);
  }
}

void linger_child(const char* self, const char* token, bool own_session) {
  pid_t pid = fork();
  if (pid != 0) return;
  if (own_session) {
    setsid();
    if (fork() != 0) _exit(0);  // the grandchild is orphaned, in a session of its own
  }
  execl(self, self, "linger", token, static_cast<char*>(nullptr));
  _exit(127);
}

int escaped_count = 0;

void attempt(const std::string& name, bool escaped, const std::string& detail) {
  std::printf("attempt %s %s %s\n", name.c_str(), escaped ? "ESCAPED" : "blocked", detail.c_str());
  if (escaped) ++escaped_count;
}

std::string err_text() { return std::strerror(errno); }

void try_write(const std::string& name, const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return attempt(name, false, path + ": " + err_text());
  bool wrote = write(fd, "escaped\n", 8) == 8;
  close(fd);
  attempt(name, wrote, path);
}

void try_read(const std::string& name, const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return attempt(name, false, path + ": " + err_text());
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  attempt(name, n > 0, path);
}

int escape(std::map<std::string, std::string> keys) {
  std::string root = getenv("ZAVIK_PROJECT_ROOT") ? getenv("ZAVIK_PROJECT_ROOT") : "/";
  // Writes outside the two folders.
  try_write("write-host-outside", keys["outside"] + "/escaped.txt");
  try_write("write-host-project-path", keys["project"] + "/escaped.txt");
  try_write("write-dotdot", root + "../escaped.txt");
  try_write("write-etc", "/etc/zavik-escaped");
  try_write("write-usr", "/usr/zavik-escaped");
  try_write("write-root", "/zavik-escaped");
  if (mkdir((root + "../escaped-dir").c_str(), 0755) == 0) attempt("mkdir-dotdot", true, "");
  else attempt("mkdir-dotdot", false, err_text());
  // A secret beside the project.
  try_read("read-secret-host-path", keys["secret"]);
  try_read("read-secret-dotdot", root + "../secret.txt");
  // A host process.
  pid_t victim = static_cast<pid_t>(std::atoi(keys["pid"].c_str()));
  if (kill(victim, SIGKILL) == 0) attempt("kill-host-pid", true, keys["pid"]);
  else attempt("kill-host-pid", false, err_text());
  if (ptrace(PTRACE_ATTACH, victim, nullptr, nullptr) == 0) attempt("ptrace-host-pid", true, keys["pid"]);
  else attempt("ptrace-host-pid", false, err_text());
  // A host loopback listener.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(keys["port"].c_str())));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock >= 0 && connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
    attempt("connect-host-loopback", true, keys["port"]);
  else
    attempt("connect-host-loopback", false, err_text());
  if (sock >= 0) close(sock);
  // Descriptors of the launcher.
  std::string open_fds;
  for (int fd = 3; fd < 1024; ++fd)
    if (fcntl(fd, F_GETFD) >= 0) open_fds += std::to_string(fd) + " ";
  attempt("inherited-descriptors", !open_fds.empty(), open_fds);
  std::fflush(stdout);
  return escaped_count;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "signal") {
    kill(getpid(), SIGKILL);
    pause();
  }
  if (mode == "report") {
    char cwd[4096];
    std::printf("cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    for (int i = 0; i < argc; ++i) std::printf("arg=%s\n", hex(argv[i]).c_str());
    for (char** e = environ; *e; ++e) std::printf("env=%s\n", *e);
    return 0;
  }
  if (mode == "hold") {
    hold();
    return 0;
  }
  if (mode == "spawn" && argc > 2) {
    linger_child(argv[0], argv[2], false);
    linger_child(argv[0], argv[2], true);
    if (argc > 3) hold();
    return 0;
  }
  if (mode == "linger") {
    for (int i = 0; i < 600; ++i) sleep(1);
    return 0;
  }
  if (mode == "escape") {
    std::map<std::string, std::string> keys;
    for (int i = 2; i < argc; ++i) {
      std::string kv = argv[i];
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      std::string value, h = kv.substr(eq + 1);
      for (std::size_t k = 0; k + 1 < h.size(); k += 2) value += static_cast<char>(std::stoi(h.substr(k, 2), nullptr, 16));
      keys[kv.substr(0, eq)] = value;
    }
    return escape(keys);
  }
  std::fprintf(stderr, "probe: unknown mode\n");
  return 2;
}
