#pragma once
// The command line's exit codes, as its help and its manual page list them.
namespace mv::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;             // anything else: a file not written, an answer not understood
inline constexpr int kExitUsage = 2;              // a bad command line, or a user name or password left empty
inline constexpr int kExitLoginRefused = 3;       // the back end refused the log-in
inline constexpr int kExitNetwork = 4;            // the back end or the version file could not be reached
inline constexpr int kExitNoSuchServer = 5;       // no such server, out of service, none answered
inline constexpr int kExitServiceUnreachable = 6; // marevod not running, or not for this user
inline constexpr int kExitNotAllowed = 7;         // the connection type is not the account's
inline constexpr int kExitConnectFailed = 8;      // the tunnel did not come up, or went down while waited for
inline constexpr int kExitNotLoggedIn = 9;        // no log-in to work with
inline constexpr int kExitBusy = 10;              // a tunnel is already up (another user's, or one to end first)
inline constexpr int kExitUpdateAvailable = 11;   // update-check: a newer version is published
inline constexpr int kExitInterrupted = 130;      // stopped by a signal (Ctrl+C)

// Every code and the language key of its line in the help, in order.
struct ExitCodeLine {
  int code;
  const char* key;
};
inline constexpr ExitCodeLine kExitCodeLines[] = {
    {kExitOk, "str_cli_exit_0"},           {kExitFailed, "str_cli_exit_1"},
    {kExitUsage, "str_cli_exit_2"},        {kExitLoginRefused, "str_cli_exit_3"},
    {kExitNetwork, "str_cli_exit_4"},      {kExitNoSuchServer, "str_cli_exit_5"},
    {kExitServiceUnreachable, "str_cli_exit_6"}, {kExitNotAllowed, "str_cli_exit_7"},
    {kExitConnectFailed, "str_cli_exit_8"}, {kExitNotLoggedIn, "str_cli_exit_9"},
    {kExitBusy, "str_cli_exit_10"},        {kExitUpdateAvailable, "str_cli_exit_11"},
    {kExitInterrupted, "str_cli_exit_130"},
};

}  // namespace mv::cli
