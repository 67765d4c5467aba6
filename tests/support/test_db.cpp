/*
 * Finds the test database from the environment and edits or uses its connection string.
 * TestDatabaseURL builds the string afresh on each call, WithConnParam extends one given by the
 * caller, and LoadSqlFile passes it to a psql child process and waits for the exit status.
 */
#include "support/test_db.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace testsupport {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Keeps letters, digits and -._~ and writes other bytes as two hex digits: '/' is 0x2F, so kHex[2]
// and kHex[15] give "%2F". The unsigned char keeps bytes from 0x80 up from becoming negative
// indexes.
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string TestDatabaseURL() {
  if (std::string url = Env("TEST_DATABASE_URL"); !url.empty()) return url;
  std::string url = "postgresql://";
  std::string user = Env("PGUSER"), password = Env("PGPASSWORD");
  if (!user.empty()) {
    url += PercentEncode(user);
    if (!password.empty()) url += ":" + PercentEncode(password);
    url += "@";
  }
  url += PercentEncode(Env("PGHOST"));  // a socket directory works encoded as well
  if (std::string port = Env("PGPORT"); !port.empty()) url += ":" + port;
  url += "/" + PercentEncode(Env("PGDATABASE"));
  return url;
}

std::string WithConnParam(std::string url, std::string_view key, std::string_view value) {
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    url.append(PercentEncode(key)).append("=").append(PercentEncode(value));
    return url;
  }
  // In the key=value form the value is quoted, with a backslash before quotes and backslashes: a'b
  // becomes 'a\'b'.
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted += "'";
  url.append(url.empty() ? "" : " ").append(key).append("=").append(quoted);
  return url;
}

core::Status LoadSqlFile(const std::string& path) {
  std::string url = TestDatabaseURL();
  // ON_ERROR_STOP makes psql exit non-zero on a failed statement, which the status check below
  // relies on; -X skips the user's psqlrc.
  std::vector<std::string> args = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                                   "-d",   url,  "-f", path};
  pid_t pid = fork();
  if (pid < 0) return core::Fail(core::ErrorKind::kInternal, "psql: fork failed");
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("psql", argv.data());
    // Reached only when exec fails. _exit skips the exit handlers and buffered output copied from
    // the parent, and 127 reaches the parent as a failure.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::Fail(core::ErrorKind::kInternal, "psql: wait failed");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return core::Fail(core::ErrorKind::kInternal, "psql failed on " + path);
  }
  return {};
}

}  // namespace testsupport
