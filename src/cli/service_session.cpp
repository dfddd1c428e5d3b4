/*
 * Hands events from a ServiceConnection's callbacks, which may run on another thread, to the
 * caller of Next through a deque guarded by mutex_ and signalled by changed_. Open returns a
 * session only once hello is answered with a State; the deadline, a not-allowed refusal or a lost
 * connection give a Failure instead, and the failed session's destructor still runs.
 */
#include "cli/service_session.h"

namespace mv::cli {
namespace {

// A local service answers hello at once; this only bounds a stuck one.
constexpr auto kHelloTime = std::chrono::seconds(5);

}  // namespace

std::variant<std::unique_ptr<ServiceSession>, ServiceSession::Failure> ServiceSession::Open(
    const std::string& socketPath) {
  // Created first so that the callbacks can capture a pointer that stays put while the unique_ptr
  // owns the object.
  std::unique_ptr<ServiceSession> session(new ServiceSession());
  ServiceSession* self = session.get();
  control::Unreachable why = control::Unreachable::kNotRunning;
  self->connection_ = control::ServiceConnection::Open(
      socketPath,
      [self](const control::Event& event) {
        {
          std::lock_guard lock(self->mutex_);
          self->events_.push_back(event);
        }
        self->changed_.notify_all();
      },
      [self] {
        {
          std::lock_guard lock(self->mutex_);
          self->gone_ = true;
        }
        self->changed_.notify_all();
      },
      &why);
  if (!self->connection_) return why == control::Unreachable::kNotAllowed ? Failure::kNotAllowed : Failure::kNotRunning;
  if (!self->Send(control::Hello{})) return Failure::kNotRunning;
  // The answer is the state, or a stranger is turned away.
  const auto deadline = std::chrono::steady_clock::now() + kHelloTime;
  for (;;) {
    // Each wait gets only what is left of kHelloTime, so other events are dropped without
    // stretching the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto event = left.count() > 0 ? self->Next(left) : std::nullopt;
    if (!event) return Failure::kNotRunning;
    if (const auto* state = std::get_if<control::State>(&*event)) {
      self->hello_ = *state;
      return session;
    }
    if (const auto* refused = std::get_if<control::Refused>(&*event);
        refused && refused->reason == control::RefusalReason::kNotAllowed)
      return Failure::kNotAllowed;
  }
}

ServiceSession::~ServiceSession() {
  // Whatever the command left up stays up: this peer leaves on purpose.
  if (connection_ && !Gone()) (void)connection_->Send(control::Detach{});
  // Closed here, before mutex_ and changed_ are destroyed, because the callbacks touch them.
  connection_.reset();
}

bool ServiceSession::Send(const control::Request& request) { return connection_ && connection_->Send(request); }

std::optional<control::Event> ServiceSession::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto ready = [this] { return !events_.empty() || gone_; };
  if (timeout.count() < 0) {
    changed_.wait(lock, ready);
  } else if (!changed_.wait_for(lock, timeout, ready)) {
    return std::nullopt;
  }
  // What came before the end is still handed out.
  if (events_.empty()) return std::nullopt;
  auto event = std::move(events_.front());
  events_.pop_front();
  return event;
}

bool ServiceSession::Gone() const {
  std::lock_guard lock(mutex_);
  // True only once the queue is drained, so a caller that loops on Next until Gone sees every
  // event sent before the end.
  return gone_ && events_.empty();
}

}  // namespace mv::cli
