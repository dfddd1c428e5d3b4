// nftables through "nft -f -": the tool reads the whole script before it
// sends anything and sends it as one batch, which the kernel applies whole.
// The script goes through a pipe: a file would cost a write and its flush to
// disk on every connect, for bytes nobody keeps.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/packet_filter.h"
#include "platform/process.h"

namespace mv::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxOutput = 4096;
// A transaction of a few thousand set elements takes well under a second.
constexpr auto kMaxRun = 20s;

class NftFilter final : public PacketFilter {
 public:
  FilterResult Apply(const std::string& script) override {
    // Fixed places only: a search path is not to be trusted by root.
    std::string program;
    for (const char* p : {"/usr/sbin/nft", "/sbin/nft"})
      if (::access(p, X_OK) == 0) program = p;
    if (program.empty()) return {false, "nft: not installed"};
    PipePair in, out;
    if (!CreatePipe(in) || !CreatePipe(out)) return {false, std::string("pipe: ") + std::strerror(errno)};
    LaunchOptions launch;
    launch.program = program;
    launch.argv = {"nft", "-f", "-"};
    launch.stdinFd = in.read.Get();
    launch.stdoutFd = out.write.Get();
    launch.stderrFd = out.write.Get();
    launch.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    int error = 0;
    auto process = MakeSystemLauncher()->Start(launch, error);
    in.read.Close();
    out.write.Close();
    if (!process) return {false, "nft: " + std::string(std::strerror(error))};
    // A large table is more than a pipe holds: written beside the reading of
    // what the tool says, so that neither side waits for the other. A tool
    // that ends early breaks the pipe; its exit status tells why.
    std::thread feed([fd = std::move(in.write), &script]() mutable {
      (void)WriteAll(fd.Get(), script);
      fd.Close();
    });

    std::string said;
    PipeReader reader(std::move(out.read));
    const auto end = std::chrono::steady_clock::now() + kMaxRun;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        process->Terminate();
        break;
      }
      reader.WaitReadable(left);
      char buf[1024];
      std::size_t got = 0;
      if (reader.Peek(buf, sizeof buf, got) != PipeStatus::kOk) break;
      if (got == 0) continue;
      if (reader.Read(buf, got, got) != PipeStatus::kOk) break;
      if (said.size() < kMaxOutput) said.append(buf, std::min(got, kMaxOutput - said.size()));
    }
    const int code = process->Wait();
    feed.join();
    if (code == 0) return {true, ""};
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    return {false, said.empty() ? "nft: exit status " + std::to_string(code) : said};
  }
};

}  // namespace

std::shared_ptr<PacketFilter> MakeNftFilter(std::string) { return std::make_shared<NftFilter>(); }

}  // namespace mv::platform
