#include "request_log.h"

namespace mv::service {

std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    if (b >= 0x80) {
      // Lead bytes C2–DF start two-byte sequences (C0 and C1 would be overlong), E0–EF three and
      // F0–F4 four; continuation bytes 80–BF and F5–FF keep len 0 and are escaped.
      if (b >= 0xC2 && b <= 0xDF) len = 2;
      else if (b >= 0xE0 && b <= 0xEF) len = 3;
      else if (b >= 0xF0 && b <= 0xF4) len = 4;
      // A sequence cut off by the end of the text fails here instead of reading past it.
      bool ok = len > 0 && i + len <= text.size();
      for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      if (ok && len == 3) {
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        // Rejects overlong three-byte forms (E0 followed by 80–9F) and UTF-16 surrogates (ED
        // followed by A0–BF).
        ok = !(b == 0xE0 && b1 < 0xA0) && !(b == 0xED && b1 >= 0xA0);
      }
      if (ok && len == 4) {
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        // Rejects overlong four-byte forms (F0 followed by 80–8F) and code points above U+10FFFF
        // (F4 followed by 90 or more).
        ok = !(b == 0xF0 && b1 < 0x90) && !(b == 0xF4 && b1 >= 0x90);
      }
      if (ok) {
        out.append(text.substr(i, len));
        i += len;
      } else {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
        ++i;
      }
      continue;
    }
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string ToJsonLine(const LoggedRequest& r) {
  std::string out = "{\"method\":" + JsonString(r.method) + ",\"target\":" + JsonString(r.target) +
                    ",\"path\":" + JsonString(r.path) + ",\"query\":" + JsonString(r.query) +
                    ",\"proxied\":" + (r.proxied ? "true" : "false") + ",\"headers\":{";
  bool first = true;
  for (const auto& [k, v] : r.headers) {
    if (!first) out += ',';
    first = false;
    out += JsonString(k) + ":" + JsonString(v);
  }
  out += "},\"body\":" + JsonString(r.body) + "}";
  return out;
}

RequestLog::RequestLog(const std::string& path) {
  // With an empty path, or when fopen fails, file_ stays null and Append does nothing.
  if (!path.empty()) file_ = std::fopen(path.c_str(), "ab");
}

RequestLog::~RequestLog() {
  if (file_) std::fclose(file_);
}

void RequestLog::Append(const LoggedRequest& r) {
  if (!file_) return;
  // The line is built before taking the lock, so the lock only covers the write.
  const std::string line = ToJsonLine(r) + "\n";
  std::lock_guard lock(mutex_);
  // One fwrite per line under the mutex keeps lines from different threads from interleaving.
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace mv::service
