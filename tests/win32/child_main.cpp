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
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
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
