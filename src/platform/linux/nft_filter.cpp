// nftables through "nft -f": the tool reads the whole file before it sends
// anything and sends it as one batch, which the kernel applies whole.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/fs.h"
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
  explicit NftFilter(std::string folder) : folder_(std::move(folder)) {}

  FilterResult Apply(const std::string& script) override {
    // Fixed places only: a search path is not to be trusted by root.
    std::string program;
    for (const char* p : {"/usr/sbin/nft", "/sbin/nft"})
      if (::access(p, X_OK) == 0) program = p;
    if (program.empty()) return {false, "nft: not installed"};
    const std::string file = folder_ + "/guard.nft";
    if (!fs::WriteFileAtomicMode(file, script, 0600)) return {false, file + ": " + std::strerror(errno)};

    PipePair out;
    if (!CreatePipe(out)) return {false, std::string("pipe: ") + std::strerror(errno)};
    LaunchOptions launch;
    launch.program = program;
    launch.argv = {"nft", "-f", file};
    launch.stdoutFd = out.write.Get();
    launch.stderrFd = out.write.Get();
    launch.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    int error = 0;
    auto process = MakeSystemLauncher()->Start(launch, error);
    out.write.Close();
    if (!process) return {false, "nft: " + std::string(std::strerror(error))};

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
    (void)::unlink(file.c_str());
    if (code == 0) return {true, ""};
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    return {false, said.empty() ? "nft: exit status " + std::to_string(code) : said};
  }

 private:
  std::string folder_;
};

}  // namespace

std::shared_ptr<PacketFilter> MakeNftFilter(std::string scratchFolder) {
  return std::make_shared<NftFilter>(std::move(scratchFolder));
}

}  // namespace mv::platform
