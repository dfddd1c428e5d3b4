#pragma once
// The IKE daemon's control protocol (VICI): messages as an ordered tree of
// sections, key/values and lists; their wire encoding; and a small blocking
// client over the daemon's local socket. Loading one connection this way
// leaves every other connection of the daemon alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::platform::vici {

struct Element {
  enum class Kind { Section, Value, List };
  Kind kind = Kind::Value;
  std::string name;
  std::string value;               // Value
  std::vector<std::string> items;  // List
  std::vector<Element> children;   // Section
};

struct Message {
  std::vector<Element> elements;

  Message& Add(std::string name, std::string value);
  Message& AddList(std::string name, std::vector<std::string> items);
  Message& AddSection(std::string name, Message body);
  // The value of a top-level key, if present.
  std::optional<std::string> Get(std::string_view name) const;
};

// Message body encoding (without the packet header).
std::string Encode(const Message& message);
// Nullopt for anything malformed: truncated, unbalanced or too deep.
std::optional<Message> Decode(std::string_view bytes);

// Whole packets: 32-bit big-endian length, then type, then payload.
inline constexpr std::uint8_t kCmdRequest = 0;
inline constexpr std::uint8_t kCmdResponse = 1;
inline constexpr std::uint8_t kCmdUnknown = 2;
std::string EncodeRequest(std::string_view command, const Message& message);
struct Packet {
  std::uint8_t type = 0;
  Message message;
};
// Decodes one packet payload (after the length); nullopt when malformed.
std::optional<Packet> DecodePacket(std::string_view payload);

// Renders the message in the daemon's configuration-file syntax, for a
// readable copy of what was loaded.
std::string RenderConf(const Message& message, int indent = 0);

// The daemon's default control socket.
inline constexpr const char* kDefaultSocket = "/var/run/charon.vici";

// Sends one command and waits for its answer (up to `timeoutMs`). The
// result is the answer's message, or nullopt when the daemon cannot be
// reached or answers with something else than a command response.
std::optional<Message> Call(const std::string& socketPath, std::string_view command, const Message& message,
                            int timeoutMs);

// "success" = "yes" in an answer; else the daemon's error text in `error`.
bool Succeeded(const std::optional<Message>& answer, std::string* error = nullptr);

}  // namespace mv::platform::vici
