#pragma once
// Opening web addresses with the user's browser, and the rest of what the
// windows need from the system: the single-instance mutex and the debugger
// output.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace mv::win32 {

// The ".htm" handler's open command made into a command line for `url`: cut
// at the first "%1" that stands in quotes (the opening quote goes too), else
// at the first "%1", else kept whole; then " " and the URL.
std::string HtmlHandlerCommand(std::string_view command, std::string_view url);

// The open command registered for ".htm" files; "" when there is none.
std::string HtmlHandlerFromRegistry();

// Asks the shell to open `url`; when it cannot, runs the ".htm" handler with
// the URL. The shell's result: above 32 means success.
std::intptr_t OpenUrl(const std::string& url, int showCommand);

// A named mutex held for the life of the object.
class NamedMutex {
 public:
  // `alreadyExisted` tells whether another holder had it first.
  static std::unique_ptr<NamedMutex> Create(const std::string& name, bool& alreadyExisted);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

 private:
  explicit NamedMutex(void* handle) : handle_(handle) {}
  void* handle_;
};

// A line for the debugger (OutputDebugStringW).
void DebugOutput(std::string_view text);

}  // namespace mv::win32
