#pragma once
// Runs marevo-cli for a test as an ordinary user (root needed): its own
// home, the service's group or not, standard input given, standard output
// and error caught apart, or the whole run on a pseudo-terminal.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace mv::test {

namespace fs = std::filesystem;

struct CliOutcome {
  int code = -1;  // the exit code; 128 + n for a signal n; -1 not run
  std::string out;
  std::string err;
};

// An ordinary user of this machine for the test: a number no account has,
// with a home of its own.
class CliUser {
 public:
  CliUser(uid_t uid, const fs::path& home, std::vector<gid_t> groups = {})
      : uid_(uid), home_(home), groups_(std::move(groups)) {
    fs::create_directories(home_);
    Own(home_);
    fs::permissions(home_, fs::perms::owner_all);
  }

  uid_t uid() const { return uid_; }
  const fs::path& home() const { return home_; }
  // Where marevo-cli keeps this user's files (the program's folder is root's).
  fs::path Folder() const { return home_ / ".config" / "marevo"; }
  // Lays a file into the user's folder as the user's own.
  void Put(const std::string& relative, const std::string& bytes) const {
    const fs::path p = Folder() / relative;
    fs::path d = home_;
    for (const auto& part : fs::relative(p.parent_path(), home_)) {
      d /= part;
      fs::create_directories(d);
      Own(d);
    }
    {
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)!::write(fd, bytes.data(), bytes.size());
        ::close(fd);
      }
    }
    Own(p);
  }

  // Environment of a run: the test's own, with the user's home and English
  // messages unless `overrides` say otherwise (an empty value unsets).
  std::vector<std::string> Environment(const std::map<std::string, std::string>& overrides) const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* drop : {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "XDG_RUNTIME_DIR", "NO_COLOR"}) env.erase(drop);
    env["HOME"] = home_.string();
    env["XDG_CONFIG_HOME"] = (home_ / ".config").string();
    env["LANG"] = "en_US.UTF-8";
    env["TERM"] = "xterm";
    for (const auto& [k, v] : overrides) {
      if (v.empty()) {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

  // Runs `program args` as the user with `input` on standard input.
  CliOutcome Run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                 const std::map<std::string, std::string>& env = {},
                 std::chrono::seconds timeout = std::chrono::seconds(90)) const {
    Streams streams;
    const pid_t pid = Spawn(program, args, env, streams);
    if (pid < 0) return {};
    (void)!::write(streams.in, input.data(), input.size());
    ::close(streams.in);
    CliOutcome outcome;
    Drain({{streams.out, &outcome.out}, {streams.err, &outcome.err}}, timeout, pid);
    outcome.code = Reap(pid, timeout);
    return outcome;
  }

  // A run in the background, ended by the test (with a signal) or by itself.
  class Background {
   public:
    ~Background() {
      CloseInput();
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        Finish();
      }
    }
    // Sends the signal and waits for the end.
    CliOutcome Stop(int signal) {
      ::kill(pid_, signal);
      return Finish();
    }
    CliOutcome Finish() {
      if (reader_.joinable()) reader_.join();
      outcome_.code = Reap(pid_, std::chrono::seconds(60));
      pid_ = -1;
      return outcome_;
    }
    // Standard output so far.
    std::string Out() {
      std::lock_guard lock(mutex_);
      return outcome_.out;
    }
    // A line to its standard input.
    void Send(const std::string& line) { (void)!::write(input_, (line + "\n").data(), line.size() + 1); }
    // Ends its standard input.
    void CloseInput() {
      if (input_ >= 0) ::close(input_);
      input_ = -1;
    }
    // The first line of standard output from the `seen`-th on that begins
    // with `prefix`; "" when none came in time. Lines found are passed.
    std::string WaitFor(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
      const auto end = std::chrono::steady_clock::now() + timeout;
      for (;;) {
        const std::string out = Out();
        std::size_t at = 0, index = 0;
        for (auto nl = out.find('\n'); nl != std::string::npos; at = nl + 1, nl = out.find('\n', at), ++index) {
          if (index < seen_) continue;
          if (out.compare(at, prefix.size(), prefix) == 0) {
            seen_ = index + 1;
            return out.substr(at, nl - at);
          }
        }
        if (std::chrono::steady_clock::now() > end) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }

   private:
    friend class CliUser;
    int input_ = -1;
    std::size_t seen_ = 0;
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    CliOutcome outcome_;
  };

  // Standard input stays open for Send() until CloseInput().
  std::unique_ptr<Background> Start(const std::string& program, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env = {}) const {
    Streams streams;
    const pid_t pid = Spawn(program, args, env, streams);
    if (pid < 0) return nullptr;
    auto run = std::make_unique<Background>();
    run->input_ = streams.in;
    run->pid_ = pid;
    Background* b = run.get();
    run->reader_ = std::thread([b, o = streams.out, e = streams.err] {
      std::string outText, errText;
      pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
      int open = 2;
      while (open > 0 && ::poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
          if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[4096];
          const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          if (n <= 0) {
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open;
            continue;
          }
          std::lock_guard lock(b->mutex_);
          (i == 0 ? b->outcome_.out : b->outcome_.err).append(buf, static_cast<std::size_t>(n));
        }
      }
    });
    return run;
  }

  // Runs on a pseudo-terminal: `answer(transcript so far)` returns what to
  // type next ("" for nothing yet). The transcript holds everything the
  // terminal showed, echo included.
  CliOutcome RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                           const std::function<std::string(const std::string&)>& answer,
                           const std::map<std::string, std::string>& env = {},
                           std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {};
    const std::string slave = ::ptsname(master);
    auto strings = Argv(program, args);
    auto envStrings = Environment(env);
    auto argv = Pointers(strings), envp = Pointers(envStrings);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      const int fd = ::open(slave.c_str(), O_RDWR);
      if (fd < 0) ::_exit(126);
      ::ioctl(fd, TIOCSCTTY, 0);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      Become();
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    CliOutcome outcome;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const std::string typed = answer(outcome.out); !typed.empty()) (void)!::write(master, typed.data(), typed.size());
      pollfd p{master, POLLIN, 0};
      if (std::chrono::steady_clock::now() > end || ::poll(&p, 1, 100) < 0) break;
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO: the terminal's last user is gone
      outcome.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    outcome.code = Reap(pid, timeout);
    return outcome;
  }

 private:
  void Own(const fs::path& p) const { (void)!::chown(p.c_str(), uid_, uid_); }

  // The parent's ends of a run's standard streams.
  struct Streams {
    int in = -1, out = -1, err = -1;
  };
  // Starts `program args` as the user with its standard streams on pipes;
  // -1 when the pipes cannot be made.
  pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, Streams& parent) const {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return -1;
    auto strings = Argv(program, args);
    auto envStrings = Environment(env);
    auto argv = Pointers(strings), envp = Pointers(envStrings);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      Become();
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    parent = {in[1], out[0], err[0]};
    return pid;
  }

  static std::vector<std::string> Argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> v = {program};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }
  static std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  }

  // In the child, between fork and exec: only calls safe there.
  void Become() const {
    if (::setgroups(groups_.size(), groups_.data()) != 0 || ::setresgid(uid_, uid_, uid_) != 0 ||
        ::setresuid(uid_, uid_, uid_) != 0)
      ::_exit(125);
  }

  static void Drain(std::vector<std::pair<int, std::string*>> fds, std::chrono::seconds timeout, pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<pollfd> p;
    for (auto& [fd, into] : fds) p.push_back({fd, POLLIN, 0});
    std::size_t open = p.size();
    while (open > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        break;
      }
      if (::poll(p.data(), p.size(), static_cast<int>(left.count())) <= 0) continue;
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(p[i].fd);
          p[i].fd = -1;
          --open;
          continue;
        }
        fds[i].second->append(buf, static_cast<std::size_t>(n));
      }
    }
    for (auto& q : p)
      if (q.fd >= 0) ::close(q.fd);
  }

  static int Reap(pid_t pid, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0) return -1;
      if (std::chrono::steady_clock::now() > end) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  uid_t uid_;
  fs::path home_;
  std::vector<gid_t> groups_;
};

}  // namespace mv::test
