/*
 * A Request that speaks HTTP/1.1 itself over a TcpStream. Send only stores the body.
 * ReceiveResponse opens a fresh connection for each hop, writes the request, skips interim answers
 * up to the final head and follows plain redirects itself. https or proxied targets go to
 * settings_.handover, and from then on every call forwards to that delegate. The body is pulled
 * through QueryDataAvailable, which decodes buffered bytes into out_, and ReadData, which copies
 * from out_. Callers go AddHeaders, Send, ReceiveResponse, then alternate those two.
 */
#include "platform/linux/plain_http.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "platform/http_text.h"
#include "platform/linux/tcp_stream.h"

namespace mv::http {
namespace {

// Compares header names case-insensitively for ASCII; different lengths are unequal at once.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class PlainRequest final : public Request {
 public:
  PlainRequest(PlainSettings settings, wire::Target target, std::string verb)
      : settings_(std::move(settings)), target_(std::move(target)), verb_(std::move(verb)) {}

  unsigned AddHeaders(std::string_view headers) override { return SplitHeaderLines(headers, headers_); }

  unsigned Send(std::string_view body) override {
    // A second Send is refused. Nothing is written until ReceiveResponse runs.
    if (started_) return kErrInvalidParameter;
    started_ = true;
    body_.assign(body);
    return 0;
  }

  unsigned ReceiveResponse() override {
    // Before Send, or again after the plain path has its headers, this is refused; a handed-over
    // request passes the check and forwards.
    if (!started_ || headersDone_) return kErrInvalidParameter;
    if (delegate_) return delegate_->ReceiveResponse();
    // Each turn is one hop, and redirects counts the hops already followed. Ten redirects are
    // followed, and an eleventh (redirects == 10) fails.
    for (int redirects = 0;; ++redirects) {
      if (const unsigned e = Exchange()) return e;
      const auto location = wire::FieldValue(head_, "Location");
      if (!IsRedirect(head_.status) || !location) break;
      if (redirects == kMaxRedirects) return kErrRedirectFailed;
      wire::Target next;
      if (const unsigned e = wire::ResolveLocation(target_, *location, next)) return e;
      // A POST answered with 301, 302 or 303 is repeated as a GET without
      // its body; 307 and 308 keep both.
      if ((head_.status == 303 && verb_ != "HEAD") || (verb_ == "POST" && head_.status != 307 && head_.status != 308)) {
        verb_ = "GET";
        body_.clear();
      }
      // The old connection is dropped, since every hop opens its own.
      stream_.reset();
      // Passes the budget left after this hop: on the first redirect (redirects 0) the delegate
      // may follow 9 more.
      if (next.secure || !settings_.direct(next.host)) return HandOver(next, kMaxRedirects - redirects - 1);
      target_ = std::move(next);
    }
    headersDone_ = true;
    return 0;
  }

  const std::string& RawHeaders() const override { return delegate_ ? delegate_->RawHeaders() : head_.raw; }
  unsigned StatusCode() const override { return delegate_ ? delegate_->StatusCode() : head_.status; }
  std::uint64_t ContentLength() const override {
    return delegate_ ? delegate_->ContentLength() : wire::ContentLengthOf(head_);
  }

  unsigned QueryDataAvailable(std::size_t& available) override {
    available = 0;
    if (delegate_) return delegate_->QueryDataAvailable(available);
    if (!headersDone_) return kErrInvalidParameter;
    // A refill happens only once everything decoded so far has been read. FillBody leaves out_
    // empty only when the body is done, so available 0 with result 0 means the end.
    if (outPos_ == out_.size()) {
      out_.clear();
      outPos_ = 0;
      if (const unsigned e = FillBody()) return e;
    }
    available = out_.size() - outPos_;
    return 0;
  }

  unsigned ReadData(char* buffer, std::size_t size, std::size_t& read) override {
    if (delegate_) return delegate_->ReadData(buffer, size, read);
    // Copies at most what QueryDataAvailable made ready and never fetches more; a read past that
    // yields 0 bytes.
    read = std::min(size, out_.size() - outPos_);
    if (read) std::memcpy(buffer, out_.data() + outPos_, read);
    outPos_ += read;
    return 0;
  }

 private:
  const Timeouts& Limits() const { return settings_.timeouts; }

  // Matches the text before the first colon; a line with no colon is compared whole.
  bool UserSets(std::string_view name) const {
    for (const auto& h : headers_)
      if (EqualNoCase(std::string_view(h).substr(0, h.find(':')), name)) return true;
    return false;
  }

  std::string RequestText() const {
    std::string text = verb_ + ' ' + target_.path + " HTTP/1.1\r\n";
    // Our own fields give way to the caller's of the same name; a caller's
    // field without a value only removes ours.
    auto own = [&](std::string_view name, const std::string& value) {
      if (UserSets(name)) return;
      text.append(name);
      text += ": ";
      text += value;
      text += "\r\n";
    };
    // Port 80 is left out of Host, and any other port is appended, as in example.org:8080.
    own("Host", target_.port == 80 ? target_.host : target_.host + ':' + std::to_string(target_.port));
    if (!settings_.agent.empty()) own("User-Agent", settings_.agent);
    for (const auto& h : headers_) {
      const auto colon = h.find(':');
      if (h.find_first_not_of(" \t", colon + 1) == std::string::npos) continue;
      text += h;
      text += "\r\n";
    }
    // Content-Length goes on every POST, even an empty one (0), and on any other verb that carries
    // a body.
    if (verb_ == "POST" || !body_.empty()) {
      if (verb_ == "POST") own("Content-Type", "application/x-www-form-urlencoded");
      own("Content-Length", std::to_string(body_.size()));
    }
    text += "\r\n";
    text += body_;
    return text;
  }

  // Connects, sends the request and reads up to the final header block
  // (interim 1xx answers are skipped).
  unsigned Exchange() {
    // Each hop starts with an empty read buffer, so leftovers from the previous hop are dropped.
    in_.clear();
    inPos_ = 0;
    stream_ = std::make_unique<TcpStream>(settings_.cancel);
    if (const unsigned e = stream_->Open(target_.host, target_.port, Limits().resolveMs, Limits().connectMs)) return e;
    if (const unsigned e = stream_->SendAll(RequestText(), Limits().sendMs)) return e;
    std::size_t resume = 0;
    while (true) {
      // resume is carried between HeadLength calls while the same head is still incomplete, and is
      // reset to 0 after each parsed head.
      const std::size_t length = wire::HeadLength(std::string_view(in_).substr(inPos_), resume);
      if (length == 0) {
        // Fails once more than kMaxHeadBytes are buffered without a complete head.
        if (in_.size() - inPos_ > wire::kMaxHeadBytes) return kErrInvalidServerResponse;
        std::size_t got = 0;
        if (const unsigned e = ReceiveMore(got)) return e;
        // Closed before the header block ended: nothing at all is a broken
        // connection, a part of a block an invalid answer (as libcurl has it).
        if (got == 0) return in_.size() == inPos_ ? kErrConnectionError : kErrInvalidServerResponse;
        continue;
      }
      if (length > wire::kMaxHeadBytes) return kErrInvalidServerResponse;
      if (!wire::ParseHead(std::string_view(in_).substr(inPos_, length), head_)) return kErrInvalidServerResponse;
      inPos_ += length;
      resume = 0;
      // 101 is refused; other 1xx heads are skipped, and the loop reads the next head.
      if (head_.status == 101) return kErrInvalidServerResponse;
      if (head_.status >= 200) break;
    }
    if (!wire::BodyFraming(head_, verb_ == "HEAD", framing_)) return kErrInvalidServerResponse;
    left_ = framing_.length;
    chunks_ = {};
    // Nothing is left to read when there is no body or the Content-Length is 0.
    bodyDone_ = framing_.kind == wire::BodyKind::kNone ||
                (framing_.kind == wire::BodyKind::kLength && framing_.length == 0);
    return 0;
  }

  unsigned ReceiveMore(std::size_t& got) {
    // What the parser has used goes first, so the buffer holds one piece at a time.
    if (inPos_ > 0) {
      in_.erase(0, inPos_);
      inPos_ = 0;
    }
    const std::size_t before = in_.size();
    // Grows by kReadSize (16 KiB) to receive into, then shrinks to what arrived; callers treat got
    // 0 as the peer closing.
    in_.resize(before + kReadSize);
    const unsigned e = stream_->Receive(in_.data() + before, kReadSize, got, Limits().receiveMs);
    in_.resize(before + got);
    return e;
  }

  // Decodes buffered bytes into out_ until there is some, or the body ends.
  unsigned FillBody() {
    while (out_.empty() && !bodyDone_) {
      const std::string_view buffered = std::string_view(in_).substr(inPos_);
      std::size_t used = 0;
      switch (framing_.kind) {
        case wire::BodyKind::kNone: bodyDone_ = true; break;
        case wire::BodyKind::kLength:
          // Takes no more than the bytes still owed. With 100 left and 250 buffered, 100 are used
          // and 150 stay unparsed.
          used = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffered.size()));
          out_.append(buffered.substr(0, used));
          left_ -= used;
          bodyDone_ = left_ == 0;
          break;
        // Every byte is body until the connection closes.
        case wire::BodyKind::kUntilClose:
          used = buffered.size();
          out_.append(buffered);
          break;
        case wire::BodyKind::kChunked:
          used = wire::DecodeChunked(chunks_, buffered, out_);
          if (chunks_.step == wire::ChunkState::kBad) return kErrInvalidServerResponse;
          bodyDone_ = chunks_.step == wire::ChunkState::kDone;
          break;
      }
      inPos_ += used;
      if (!out_.empty() || bodyDone_) break;
      std::size_t got = 0;
      if (const unsigned e = ReceiveMore(got)) return e;
      if (got == 0) {
        // Only a body that runs to the close may end this way.
        if (framing_.kind != wire::BodyKind::kUntilClose) return kErrConnectionError;
        bodyDone_ = true;
      }
    }
    // Once the body is done, the connection is released at once.
    if (bodyDone_) stream_.reset();
    return 0;
  }

  // Rebuilds the request for the delegate from the caller's header lines, joined with CRLF, and
  // the current verb and body, which already reflect any switch to GET. The delegate's response
  // becomes this request's.
  unsigned HandOver(const wire::Target& next, int redirectsLeft) {
    unsigned error = 0;
    delegate_ = settings_.handover(wire::UrlOf(next), verb_, redirectsLeft, error);
    // A delegate that fails without setting an error code still fails, as kErrInternal.
    if (!delegate_) return error ? error : kErrInternal;
    std::string lines;
    for (const auto& h : headers_) lines += h + "\r\n";
    if (const unsigned e = delegate_->AddHeaders(lines)) return e;
    if (const unsigned e = delegate_->Send(body_)) return e;
    return delegate_->ReceiveResponse();
  }

  static constexpr std::size_t kReadSize = 16 * 1024;

  PlainSettings settings_;
  wire::Target target_;
  std::string verb_;
  std::vector<std::string> headers_;
  std::string body_;
  bool started_ = false;
  bool headersDone_ = false;
  std::unique_ptr<TcpStream> stream_;
  std::string in_;
  // Index of the first unparsed byte in in_.
  std::size_t inPos_ = 0;
  wire::ResponseHead head_;
  wire::Framing framing_;
  // Bytes of a Content-Length body still to come.
  std::uint64_t left_ = 0;
  wire::ChunkState chunks_;
  bool bodyDone_ = false;
  std::string out_;
  // Index of the first byte in out_ not yet given to ReadData.
  std::size_t outPos_ = 0;
  // Set once a redirect is handed over; from then on every public call goes to it.
  std::unique_ptr<Request> delegate_;
};

}  // namespace

std::unique_ptr<Request> MakePlainRequest(PlainSettings settings, wire::Target target, std::string verb) {
  return std::make_unique<PlainRequest>(std::move(settings), std::move(target), std::move(verb));
}

}  // namespace mv::http
