// marevo-cli: log in, list and probe the servers, connect, watch and
// disconnect from a terminal, through marevod as the window does, with the
// window's files and language tables.
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/language.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/startup.h"
#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/language_choice.h"
#include "control/remote_prober.h"
#include "control/service_client.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/termination_signals.h"

namespace {

using namespace mv;

// Before the tables are loaded, or when they cannot be.
constexpr const char* kNoFolder = "marevo-cli: %s\n";

}  // namespace

int main(int argc, char* argv[]) {
  std::setlocale(LC_ALL, "");
  const auto parsed = cli::ParseArguments(std::vector<std::string>(argv + 1, argv + argc));

  std::string problem;
  if (!startup::ChooseFolders(&problem)) {
    std::fprintf(stderr, kNoFolder, problem.c_str());
    return cli::kExitFailed;
  }
  // The window's log, appended to (the window empties it when it starts).
  log::InitLogPath();
  if (!fs::PathExists(log::LogPath())) log::ResetLog();
  if (!fs::DirectoryExists(paths::kConfigDir)) {
    std::fprintf(stderr, kNoFolder, "the folder \"config\" is missing");
    return cli::kExitFailed;
  }
  if (!fs::PathExists(paths::kConfigIni)) (void)startup::CreateDefaultConfig();
  lang::SetLanguage(cli::ChooseLanguage(settings::ReadSetting("language"),
                                        cli::MessagesLocale([](const char* name) { return std::getenv(name); })));
  lang::LoadStringTable();
  const tunnel::Translator translate = cli::TableTranslator();

  if (const auto* error = std::get_if<cli::UsageError>(&parsed)) {
    std::cerr << "marevo-cli: " << tunnel::ReplaceHashes(translate(error->key), error->arg) << "\n"
              << translate("str_cli_err_see_help") << "\n";
    return cli::kExitUsage;
  }

  // A signal ends a wait in good order (a connect under way is taken back,
  // the service is left with `detach`), and the echo of a prompt comes back.
  const auto signals = platform::TerminationSignals::Catch();
  auto stop = std::make_shared<std::atomic<bool>>(false);

  cli::Io io;
  io.out = &std::cout;
  io.err = &std::cerr;
  io.inputIsTerminal = platform::IsTerminal(platform::StdStream::kIn);
  io.errorIsTerminal = platform::IsTerminal(platform::StdStream::kErr);
  const char* noColour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  io.colours = platform::IsTerminal(platform::StdStream::kOut) && !(noColour && *noColour) &&
               !(term && std::string(term) == "dumb");
  io.interrupted = [signals = signals.get(), stop] {
    if (!stop->load() && signals && signals->Take() != 0) stop->store(true);
    return stop->load();
  };
  io.ask = [fd = signals ? signals->Fd() : -1](std::string_view prompt, bool hidden) {
    return platform::ReadTerminalLine(prompt, hidden, fd);
  };
  io.readLine = []() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  io.now = [] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  io.localTime = [](std::int64_t t) { return platform::LocalTimeText(t); };

  cli::Settings settings;
  settings.socketPath = control::DefaultSocketPath();
  settings.makeProber = [path = settings.socketPath] { return control::MakeUserProber(path); };
  settings.translate = translate;

  const int code = cli::Commands(std::move(io), std::move(settings)).Run(std::get<cli::Invocation>(parsed));
  std::cout.flush();
  return code;
}
