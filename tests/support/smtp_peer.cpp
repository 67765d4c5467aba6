#include "support/smtp_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.hpp"

extern char** environ;

namespace testsupport {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs args with standard output and error going to the file log.
int Spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  return rc == 0 ? pid : -1;
}

std::string Member(const core::json::Node& n, std::string_view key) {
  const auto* m = n.Find(key);
  return m && m->kind == core::json::Node::Kind::kString ? m->text : std::string();
}

std::vector<std::string> Members(const core::json::Node& n, std::string_view key) {
  std::vector<std::string> out;
  if (const auto* m = n.Find(key)) {
    for (const auto& item : m->items) out.push_back(item.text);
  }
  return out;
}

}  // namespace

SmtpPeer::SmtpPeer(Options options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/smtp-peer-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  dir_ = tmpl;
  // A self-signed certificate for the host, which also serves the client as its CA file.
  std::string san = options_.cert_host.find_first_not_of("0123456789.") == std::string::npos
                        ? "IP:" + options_.cert_host
                        : "DNS:" + options_.cert_host;
  int gen = Spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                   "2", "-subj", "/CN=" + options_.cert_host, "-addext", "subjectAltName=" + san,
                   "-keyout", dir_ + "/key.pem", "-out", dir_ + "/cert.pem"},
                  dir_ + "/log");
  int status = 0;
  if (gen < 0 || ::waitpid(gen, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status)) {
    return;
  }
  Launch(0);
}

void SmtpPeer::Launch(int port) {
  std::error_code ec;
  fs::remove(dir_ + "/port", ec);
  std::vector<std::string> args = {"/usr/bin/python3",
                                   "-W",
                                   "ignore",
                                   std::string(TARVO_SOURCE_DIR) + "/tests/support/smtp_peer.py",
                                   "--dir",
                                   dir_,
                                   "--cert",
                                   dir_ + "/cert.pem",
                                   "--key",
                                   dir_ + "/key.pem",
                                   "--user",
                                   options_.user,
                                   "--password",
                                   options_.password,
                                   "--port",
                                   std::to_string(port)};
  for (const auto& r : options_.refuse) {
    args.push_back("--refuse");
    args.push_back(r);
  }
  pid_ = Spawn(args, dir_ + "/log");
  if (pid_ < 0) return;
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(dir_ + "/port")) {
      port_ = std::atoi(ReadFile(dir_ + "/port").c_str());
      return;
    }
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      port_ = 0;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool SmtpPeer::Restart() {
  if (pid_ > 0 || port_ <= 0) return false;
  Launch(port_);
  return pid_ > 0 && port_ > 0;
}

SmtpPeer::~SmtpPeer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

void SmtpPeer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

std::string SmtpPeer::ca_file() const { return dir_ + "/cert.pem"; }

std::vector<SmtpMessage> SmtpPeer::Messages() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<SmtpMessage> out;
  for (const auto& f : files) {
    std::string text = ReadFile(f);
    auto n = core::json::Parse(text);
    if (!n) continue;
    SmtpMessage m;
    m.mail_from = Member(*n, "mail_from");
    m.rcpt_tos = Members(*n, "rcpt_tos");
    m.login = Member(*n, "login");
    m.raw = Member(*n, "raw");
    m.from = Member(*n, "from");
    m.to = Member(*n, "to");
    m.subject = Member(*n, "subject");
    m.date = Member(*n, "date");
    m.message_id = Member(*n, "message_id");
    m.content_type = Member(*n, "content_type");
    m.charset = Member(*n, "charset");
    m.body = Member(*n, "body");
    m.defects = Members(*n, "defects");
    out.push_back(std::move(m));
  }
  return out;
}

bool SmtpPeer::WaitForMessages(std::size_t n, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (Messages().size() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace testsupport
