/*
 * Lets one connection at a time send its credentials until a login is accepted or refused for
 * good. await_turn moves the state from open to trying and hands out a Turn; its accepted, failed
 * or destructor reports back through settle, which wakes the waiters. Accepted and refused are
 * final, while open lets the next waiter try.
 */
#include "core/transport/login_gate.h"

#include <chrono>
#include <utility>

#include "core/base/cancel.h"
#include "core/base/errors.h"

namespace tavrin {

// The source loses its gate, so its destructor does not pass on a turn that is still in use.
LoginGate::Turn::Turn(Turn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}

LoginGate::Turn::~Turn() {
  if (gate_ != nullptr) {
    gate_->settle(State::open);
  }
}

void LoginGate::Turn::accepted() noexcept {
  // Clearing gate_ first keeps the destructor from settling a second time; a Turn without a gate
  // reports nothing.
  if (gate_ != nullptr) {
    std::exchange(gate_, nullptr)->settle(State::accepted);
  }
}

void LoginGate::Turn::failed() noexcept {
  if (gate_ == nullptr) {
    return;
  }
  const std::exception_ptr error = std::current_exception();
  bool refused = false;
  try {
    if (error) {
      // Rethrown only to reach the exception's type; what is no std::exception counts as not
      // permanent.
      std::rethrow_exception(error);
    }
  } catch (const std::exception& e) {
    refused = permanent_failure(e);
  } catch (...) {
  }
  LoginGate* gate = std::exchange(gate_, nullptr);
  if (refused) {
    gate->settle(State::refused, error);
  } else {
    gate->settle(State::open);
  }
}

void LoginGate::check() const {
  const std::lock_guard lock(mutex_);
  if (state_ == State::refused) {
    std::rethrow_exception(refusal_);
  }
}

LoginGate::Turn LoginGate::await_turn(const CancelToken* cancel) {
  std::unique_lock lock(mutex_);
  for (;;) {
    switch (state_) {
      case State::accepted:
        return Turn();
      case State::refused:
        std::rethrow_exception(refusal_);
      case State::open:
        state_ = State::trying;
        return Turn(this);
      case State::trying:
        break;
    }
    throw_if_cancelled(cancel);
    // The token has no way to wake us: its requests are looked at often.
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void LoginGate::settle(State state, std::exception_ptr refusal) noexcept {
  const std::lock_guard lock(mutex_);
  // An accepted login stays accepted: a later connection's trouble says
  // nothing about the credentials.
  if (state_ != State::accepted && state_ != State::refused) {
    state_ = state;
    refusal_ = std::move(refusal);
  }
  changed_.notify_all();
}

}  // namespace tavrin
