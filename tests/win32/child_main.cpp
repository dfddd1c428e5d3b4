// A small program the Windows tests start: it plays the child processes of
// the program (OpenVPN, helpers) and the program itself for the updater.
//   (no arguments)     writes the text after the last "MARK:" in its own
//                      file to started.txt (so copies can tell versions apart)
//   args A B ...       prints each argument on a line of its own
//   cwd                prints the current directory
//   exit N             ends with exit code N
//   sleep MS           sleeps, then ends
//   cat                copies standard input to standard output
//   outerr             writes "out" to standard output, "err" to standard error
//   service NAME       creates the event NAME, prints "ready", waits up to
//                      10 s for it; exit code 0 when it was signalled, else 3
//
// Copied as openvpn.exe, tapinstall.exe, rundll32.exe or opener.exe it
// stands in for a helper the tunnel starts (or a browser): it appends a line
// "<its path>|<current folder>|<arg>|<arg>..." to the file MV_CALLS_LOG
// names, then prints the file "<its name>.out" beside it (with CR LF line
// ends) and ends. As openvpn.exe with "--service NAME 0" it asks for the user name
// and password on its console as OpenVPN does (the answers go to the log as
// "auth|<name>|<password>"), prints the file "<its name>.service" beside
// it, creates the exit event NAME (not when a file
// "no_event" lies beside it), says "Initialization Sequence Completed" and
// waits up to 20 s for the event; it logs "ended|event" and exits 0 when
// the event came, else "ended|timeout" and 3.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string SelfPath() {
  char self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  return std::string(self, n);
}

void AppendCall(const std::string& line) {
  const char* log = std::getenv("MV_CALLS_LOG");
  if (!log) return;
  std::ofstream out(log, std::ios::binary | std::ios::app);
  out << line << "\n";
}

// A line from standard input without its line end.
std::string ReadInputLine() {
  std::string line;
  char c;
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n == 1 && c != '\n')
    if (c != '\r') line += c;
  return line;
}

void Say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

int StandIn(const std::string& self, int argc, char** argv) {
  const auto slash = self.find_last_of("\\/");
  const std::string folder = self.substr(0, slash + 1);
  const std::string name = self.substr(slash + 1);
  char cwd[MAX_PATH];
  ::GetCurrentDirectoryA(MAX_PATH, cwd);
  std::string call = self + "|" + cwd;
  for (int i = 1; i < argc; ++i) call += std::string("|") + argv[i];
  AppendCall(call);
  std::string event;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--service") event = argv[i + 1];
  if (event.empty()) {
    std::ifstream canned(folder + name + ".out", std::ios::binary);
    std::string line;
    while (std::getline(canned, line)) Say(line + "\r\n");
    return 0;
  }
  Say("Enter Auth Username:");
  const std::string user = ReadInputLine();
  Say("Enter Auth Password:");
  const std::string password = ReadInputLine();
  AppendCall("auth|" + user + "|" + password);
  {
    std::ifstream said(folder + name + ".service", std::ios::binary);
    std::string line;
    while (std::getline(said, line)) Say(line + "\r\n");
  }
  HANDLE exitEvent = nullptr;
  if (::GetFileAttributesA((folder + "no_event").c_str()) == INVALID_FILE_ATTRIBUTES) {
    exitEvent = ::CreateEventA(nullptr, TRUE, FALSE, event.c_str());
    if (!exitEvent) return 4;
  }
  Say("Initialization Sequence Completed\r\n");
  const DWORD r = exitEvent ? ::WaitForSingleObject(exitEvent, 20000) : (::Sleep(20000), WAIT_TIMEOUT);
  AppendCall(r == WAIT_OBJECT_0 ? "ended|event" : "ended|timeout");
  return r == WAIT_OBJECT_0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = SelfPath();
  const std::string name = self.substr(self.find_last_of("\\/") + 1);
  for (const char* helper : {"openvpn.exe", "tapinstall.exe", "rundll32.exe", "opener.exe"})
    if (_stricmp(name.c_str(), helper) == 0) return StandIn(self, argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode.empty()) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::ifstream in(self, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = bytes.rfind("MARK:");
    {
      std::ofstream out("started.tmp", std::ios::binary);
      out << (at == std::string::npos ? "?" : bytes.substr(at + 5));
    }
    // Whole or not at all, for whoever waits for it.
    return ::MoveFileExA("started.tmp", "started.txt", MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
  }
  if (mode == "cwd") {
    char dir[MAX_PATH];
    ::GetCurrentDirectoryA(MAX_PATH, dir);
    std::printf("%s\n", dir);
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "sleep" && argc > 2) {
    ::Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "cat") {
    // Unbuffered, so every piece comes back as soon as it arrives.
    char buf[4096];
    DWORD n = 0, wrote = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0)
      ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), buf, n, &wrote, nullptr);
    return 0;
  }
  if (mode == "outerr") {
    std::fputs("out", stdout);
    std::fputs("err", stderr);
    return 0;
  }
  if (mode == "service" && argc > 2) {
    HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, argv[2]);
    if (!event) return 4;
    std::printf("ready\n");
    std::fflush(stdout);
    const DWORD r = ::WaitForSingleObject(event, 10000);
    ::CloseHandle(event);
    return r == WAIT_OBJECT_0 ? 0 : 3;
  }
  return 2;
}
