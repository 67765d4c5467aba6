#include "support/own_network.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace testsupport {
namespace {

constexpr const char* kAddressVariable = "TARVO_OWN_NETWORK";

// unshare with args under sh; the exit status, or -1 when it could not be started.
int RunUnshared(const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>("unshare"), const_cast<char*>("-rn"),
                             const_cast<char*>("sh"), const_cast<char*>("-c")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::optional<std::string> OwnNetworkAddress() {
  const char* address = std::getenv(kAddressVariable);
  if (address == nullptr || *address == '\0') return std::nullopt;
  return std::string(address);
}

std::expected<int, std::string> RerunInOwnNetwork(std::string_view address) {
  if (RunUnshared({"ip link set lo up"}) != 0) {
    return std::unexpected("no network namespace of our own here (unshare -rn, ip)");
  }
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::unexpected("cannot find this test binary");
  exe[n] = '\0';
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // $1 is the address, the rest the command to run in the namespace.
  std::string script =
      std::string("a=$1; shift; ip link set lo up && ip addr add \"$a\"/32 dev lo") + " && " +
      kAddressVariable + "=\"$a\" exec \"$@\"";
  return RunUnshared({script, "sh", std::string(address), exe, filter});
}

}  // namespace testsupport
