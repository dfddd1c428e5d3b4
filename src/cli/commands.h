#pragma once
// The commands of marevo-cli: each runs to its end and gives the exit code.
// Everything they show goes through the language tables; the terminal, the
// standard streams and the signals come in through `Io`.
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/arguments.h"
#include "cli/server_list.h"
#include "platform/icmp.h"
#include "tunnel/tunnel_text.h"

namespace mv::cli {

class ServiceSession;

struct Io {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  bool inputIsTerminal = false;
  bool errorIsTerminal = false;
  bool colours = false;
  // A line typed on the terminal after `prompt`, shown or not; nullopt when
  // the input ended or a signal came.
  std::function<std::optional<std::string>(std::string_view prompt, bool hidden)> ask;
  // The next line of standard input (not a terminal); nullopt at its end.
  std::function<std::optional<std::string>()> readLine;
  // True once a signal asked the program to stop (and from then on). Any thread.
  std::function<bool()> interrupted;
  std::function<std::int64_t()> now;                    // seconds since 1970
  std::function<std::string(std::int64_t)> localTime;  // for people
};

struct Settings {
  std::string socketPath;  // marevod's control socket
  // The latency probes: the user's own ICMP socket, else the service's.
  std::function<std::unique_ptr<platform::IcmpProber>()> makeProber;
  tunnel::Translator translate;
};

class Commands {
 public:
  Commands(Io io, Settings settings) : io_(std::move(io)), settings_(std::move(settings)) {}
  int Run(const Invocation& invocation);

 private:
  int Help();
  int Login(const Invocation& inv);
  int Logout();
  int Servers(const Invocation& inv);
  int Connect(const Invocation& inv);
  int Disconnect();
  int Status(const Invocation& inv);
  int UpdateCheck();

  std::string Tr(std::string_view key) const { return settings_.translate(key); }
  // The translation with its "#" marks filled.
  std::string Tr(std::string_view key, std::string_view arg) const;
  std::ostream& Out() { return *io_.out; }
  std::ostream& Err() { return *io_.err; }
  // A line on standard error, and the code to leave with.
  int Fail(int code, const std::string& text);
  // Progress for a person watching (standard error, when it is a terminal).
  void Progress(const std::string& text);

  // The account of the last log-in; nullopt (after saying so) when there is
  // none: `code` is then the exit code.
  std::optional<Account> LastAccount(int& code, std::string* user = nullptr);
  // Fills the latencies; 0, or the exit code after saying what went wrong.
  int MeasureLatency(Account& account);
  // The password: asked on the terminal, else read from standard input.
  std::optional<std::string> AskPassword(const std::string& prompt);
  // The service, or the exit code after saying why it cannot be had.
  std::unique_ptr<ServiceSession> OpenService(int& code);
  std::string TypeCaption(int type) const;

  Io io_;
  Settings settings_;
};

}  // namespace mv::cli
