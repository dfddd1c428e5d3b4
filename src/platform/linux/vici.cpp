/*
 * Encodes and decodes VICI messages and makes one-shot calls to the daemon. EncodeElements writes
 * each Element as a type byte, a name with a one-byte length and a value with a two-byte
 * big-endian length, recursing into sections. DecodeElements reads the same layout back through
 * Reader, which bounds every read by the input. EncodeRequest adds a request type, the command
 * name and a four-byte big-endian length. Call connects, sends, then reads the length and the
 * payload against one deadline, keeping only a command response. RenderConf prints the same tree
 * as configuration text.
 */
#include "platform/linux/vici.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace mv::platform::vici {
namespace {

enum : std::uint8_t {
  kSectionStart = 1,
  kSectionEnd = 2,
  kKeyValue = 3,
  kListStart = 4,
  kListItem = 5,
  kListEnd = 6,
};

// Deeper nesting fails the decode, which also bounds the recursion.
constexpr int kMaxDepth = 32;
// A larger reply length is refused before any buffer is allocated.
constexpr std::size_t kMaxPacket = 512 * 1024;

void PutName(std::string& out, std::string_view name) {
  // A 300-byte name is cut to 255 bytes, with length byte 0xFF.
  const std::size_t n = name.size() > 255 ? 255 : name.size();
  out.push_back(static_cast<char>(n));
  out.append(name.substr(0, n));
}

void PutValue(std::string& out, std::string_view value) {
  // A 300-byte value gets length bytes 0x01 0x2C.
  const std::size_t n = value.size() > 65535 ? 65535 : value.size();
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  out.append(value.substr(0, n));
}

void EncodeElements(std::string& out, const std::vector<Element>& elements) {
  for (const Element& e : elements) {
    switch (e.kind) {
      case Element::Kind::Value:
        out.push_back(static_cast<char>(kKeyValue));
        PutName(out, e.name);
        PutValue(out, e.value);
        break;
      case Element::Kind::List:
        out.push_back(static_cast<char>(kListStart));
        PutName(out, e.name);
        for (const std::string& item : e.items) {
          out.push_back(static_cast<char>(kListItem));
          PutValue(out, item);
        }
        out.push_back(static_cast<char>(kListEnd));
        break;
      case Element::Kind::Section:
        out.push_back(static_cast<char>(kSectionStart));
        PutName(out, e.name);
        EncodeElements(out, e.children);
        out.push_back(static_cast<char>(kSectionEnd));
        break;
    }
  }
}

// Each read returns false instead of running past the end; pos_ never exceeds the size.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool AtEnd() const { return pos_ >= bytes_.size(); }
  bool Byte(std::uint8_t& b) {
    if (AtEnd()) return false;
    b = static_cast<std::uint8_t>(bytes_[pos_++]);
    return true;
  }
  bool Name(std::string& name) {
    std::uint8_t n = 0;
    return Byte(n) && Take(n, name);
  }
  bool Value(std::string& value) {
    std::uint8_t hi = 0, lo = 0;
    // hi 0x01 and lo 0x2C give 300.
    return Byte(hi) && Byte(lo) && Take((static_cast<std::size_t>(hi) << 8) | lo, value);
  }

 private:
  bool Take(std::size_t n, std::string& out) {
    if (bytes_.size() - pos_ < n) return false;
    out.assign(bytes_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Reads elements until a section end (inSection) or the end of input.
bool DecodeElements(Reader& r, std::vector<Element>& out, int depth, bool inSection) {
  // Each section adds one level; the top level is 0.
  if (depth > kMaxDepth) return false;
  while (!r.AtEnd()) {
    std::uint8_t type = 0;
    // The loop condition guarantees a byte, so the result goes unchecked.
    r.Byte(type);
    Element e;
    switch (type) {
      case kSectionEnd:
        // A section end is valid only inside a section; at the top level it fails the decode.
        return inSection;
      case kKeyValue:
        e.kind = Element::Kind::Value;
        if (!r.Name(e.name) || !r.Value(e.value)) return false;
        break;
      case kListStart: {
        e.kind = Element::Kind::List;
        if (!r.Name(e.name)) return false;
        for (;;) {
          std::uint8_t t = 0;
          if (!r.Byte(t)) return false;
          if (t == kListEnd) break;
          // Only items may come between a list start and its end.
          if (t != kListItem) return false;
          std::string item;
          if (!r.Value(item)) return false;
          e.items.push_back(std::move(item));
        }
        break;
      }
      case kSectionStart:
        e.kind = Element::Kind::Section;
        if (!r.Name(e.name) || !DecodeElements(r, e.children, depth + 1, true)) return false;
        break;
      default:
        return false;
    }
    out.push_back(std::move(e));
  }
  // Input that ends inside a section is unbalanced.
  return !inSection;
}

std::string Quoted(const std::string& v) {
  // The configuration syntax needs quotes around values with blanks or
  // special characters; none of ours carry a quote themselves.
  const bool plain = !v.empty() && v.find_first_of(" \t{}=#\"") == std::string::npos;
  return plain ? v : "\"" + v + "\"";
}

// Loops over partial sends; MSG_NOSIGNAL makes a closed peer fail the call instead of raising
// SIGPIPE.
bool SendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Every poll gets only the time left before the shared deadline, and partial reads add up until
// `size` bytes have arrived.
bool RecvAll(int fd, char* buf, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd, buf + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Returns *this so calls can be chained.
Message& Message::Add(std::string name, std::string value) {
  Element e;
  e.kind = Element::Kind::Value;
  e.name = std::move(name);
  e.value = std::move(value);
  elements.push_back(std::move(e));
  return *this;
}

Message& Message::AddList(std::string name, std::vector<std::string> items) {
  Element e;
  e.kind = Element::Kind::List;
  e.name = std::move(name);
  e.items = std::move(items);
  elements.push_back(std::move(e));
  return *this;
}

Message& Message::AddSection(std::string name, Message body) {
  Element e;
  e.kind = Element::Kind::Section;
  e.name = std::move(name);
  e.children = std::move(body.elements);
  elements.push_back(std::move(e));
  return *this;
}

// Returns the first match only; lists and sections with that name are ignored.
std::optional<std::string> Message::Get(std::string_view name) const {
  for (const Element& e : elements) {
    if (e.kind == Element::Kind::Value && e.name == name) return e.value;
  }
  return std::nullopt;
}

std::string Encode(const Message& message) {
  std::string out;
  EncodeElements(out, message.elements);
  return out;
}

std::optional<Message> Decode(std::string_view bytes) {
  Reader r(bytes);
  Message m;
  if (!DecodeElements(r, m.elements, 0, false)) return std::nullopt;
  return m;
}

std::string EncodeRequest(std::string_view command, const Message& message) {
  std::string payload;
  payload.push_back(static_cast<char>(kCmdRequest));
  PutName(payload, command);
  payload += Encode(message);
  std::string out;
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Big-endian length of type, command and body; 300 gives 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out + payload;
}

std::optional<Packet> DecodePacket(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  Packet p;
  // The type is not checked here; Call keeps only responses.
  p.type = static_cast<std::uint8_t>(payload[0]);
  auto body = Decode(payload.substr(1));
  if (!body) return std::nullopt;
  p.message = std::move(*body);
  return p;
}

std::string RenderConf(const Message& message, int indent) {
  std::string out;
  const std::string pad(static_cast<std::size_t>(indent) * 4, ' ');
  for (const Element& e : message.elements) {
    switch (e.kind) {
      case Element::Kind::Value:
        out += pad + e.name + " = " + Quoted(e.value) + "\n";
        break;
      case Element::Kind::List: {
        out += pad + e.name + " =";
        // The items a and "b c" render as `name = a, "b c"`.
        for (std::size_t i = 0; i < e.items.size(); ++i) out += (i ? ", " : " ") + Quoted(e.items[i]);
        out += "\n";
        break;
      }
      case Element::Kind::Section: {
        Message body;
        // Copies the children into a temporary Message for the recursive call.
        body.elements = e.children;
        out += pad + e.name + " {\n" + RenderConf(body, indent + 1) + pad + "}\n";
        break;
      }
    }
  }
  return out;
}

std::optional<Message> Call(const std::string& socketPath, std::string_view command, const Message& message,
                            int timeoutMs) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit together with its terminating zero.
  if (socketPath.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<Message> answer;
  // One deadline covers both reads; connect and send are not bounded by it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
      SendAll(fd, EncodeRequest(command, message))) {
    char head[4];
    if (RecvAll(fd, head, sizeof(head), deadline)) {
      std::uint32_t n = 0;
      for (char c : head) n = (n << 8) | static_cast<std::uint8_t>(c);
      // A zero length is refused as well.
      if (n > 0 && n <= kMaxPacket) {
        std::string payload(n, '\0');
        if (RecvAll(fd, payload.data(), n, deadline)) {
          auto packet = DecodePacket(payload);
          // Any other packet type leaves the answer empty.
          if (packet && packet->type == kCmdResponse) answer = std::move(packet->message);
        }
      }
    }
  }
  ::close(fd);
  return answer;
}

bool Succeeded(const std::optional<Message>& answer, std::string* error) {
  if (!answer) {
    if (error) *error = "the IKE daemon cannot be reached";
    return false;
  }
  // Only the exact value "yes" counts as success.
  if (answer->Get("success") == std::optional<std::string>("yes")) return true;
  // Without an "errmsg", the text is "failed".
  if (error) *error = answer->Get("errmsg").value_or("failed");
  return false;
}

}  // namespace mv::platform::vici
