#pragma once
// UTF-8 <-> UTF-16 for the wide Windows calls, and the system's error
// numbers. Only for the win32/ implementations.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/utf.h"

namespace mv::win32 {

inline std::wstring Wide(std::string_view text) {
  const std::u16string u = utf::Utf8ToUtf16(text);
  return std::wstring(u.begin(), u.end());
}

inline std::string Narrow(std::wstring_view text) {
  return utf::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// Closes a kernel handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { Close(); }
  Handle(Handle&& o) noexcept : h_(o.Release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Close();
      h_ = o.Release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != nullptr; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Close() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace mv::win32
