// nftables through its own library, in the service's process: a script is
// parsed whole and sent as one batch, which the kernel applies whole, as
// "nft -f" does, without starting a program on every connect. One context
// lives as long as the filter: its first command pays for reading the
// system's tables, later ones take about a millisecond.
#include <nftables/libnftables.h>

#include <mutex>
#include <string_view>

#include "platform/packet_filter.h"

namespace mv::platform {
namespace {

constexpr std::size_t kMaxOutput = 4096;

class NftFilter final : public PacketFilter {
 public:
  NftFilter() : context_(nft_ctx_new(NFT_CTX_DEFAULT)) {
    if (!context_) return;
    // What the library says is kept for the caller, not printed.
    if (nft_ctx_buffer_output(context_) != 0 || nft_ctx_buffer_error(context_) != 0) {
      nft_ctx_free(context_);
      context_ = nullptr;
    }
  }
  ~NftFilter() override {
    if (context_) nft_ctx_free(context_);
  }
  NftFilter(const NftFilter&) = delete;
  NftFilter& operator=(const NftFilter&) = delete;

  FilterResult Apply(const std::string& script) override {
    // A context is not to be shared between threads.
    std::lock_guard lock(mutex_);
    if (!context_) return {false, "nft: the nftables library could not start"};
    if (script.find('\0') != std::string::npos) return {false, "nft: the script holds a NUL byte"};
    const int code = nft_run_cmd_from_buffer(context_, script.c_str());
    // Reading a buffer empties it for the next command.
    (void)nft_ctx_get_output_buffer(context_);
    const char* error = nft_ctx_get_error_buffer(context_);
    if (code == 0) return {true, ""};
    std::string said(error ? std::string_view(error).substr(0, kMaxOutput) : std::string_view());
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    return {false, said.empty() ? "nft: the script was refused" : said};
  }

 private:
  std::mutex mutex_;
  nft_ctx* context_ = nullptr;
};

}  // namespace

std::shared_ptr<PacketFilter> MakeNftFilter() { return std::make_shared<NftFilter>(); }

}  // namespace mv::platform
