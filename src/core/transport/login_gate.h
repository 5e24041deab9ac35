#pragma once
// The order in which the connections of one set send their credentials:
// each one connects, greets and checks the server's identity (the pinned
// host key, the pinned certificate) on its own and at once; the credentials
// leave one connection first, and the others only once a login was
// accepted. A server that refuses the login so hears the password once,
// not once per connection: an account that locks after a few failed logins
// stays open, and the refusal reaches every connection still waiting.

#include <condition_variable>
#include <exception>
#include <mutex>

namespace tavrin {

class CancelToken;

class LoginGate {
 public:
  // One connection's right to send its credentials now. Whoever holds it
  // says how the login ended; a turn given up without a word (a dropped
  // connection, a limit of connections, Ctrl+C) passes to the next one.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

    void accepted() noexcept;
    // Called while the login's failure is handled: a refusal for good
    // (Error::permanent) shuts the gate with it, anything else passes the
    // turn on.
    void failed() noexcept;

   private:
    friend class LoginGate;
    explicit Turn(LoginGate* gate) : gate_(gate) {}
    LoginGate* gate_ = nullptr;
  };

  LoginGate() = default;
  LoginGate(const LoginGate&) = delete;
  LoginGate& operator=(const LoginGate&) = delete;

  // Throws the refusal once a login of the set was refused for good.
  void check() const;

  // Returns at once once a login was accepted (a turn that reports
  // nothing), or with the turn when nobody holds it; waits while another
  // connection's credentials are on their way. Throws the refusal when
  // that login was refused, Interrupted on a request of `cancel`.
  [[nodiscard]] Turn await_turn(const CancelToken* cancel);

 private:
  enum class State { open, trying, accepted, refused };

  void settle(State state, std::exception_ptr refusal = nullptr) noexcept;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::open;
  std::exception_ptr refusal_;
};

// Runs `login` (which sends the credentials) through `gate` when there is
// one; without a gate simply runs it.
template <class Login>
void log_in_through(LoginGate* gate, const CancelToken* cancel, Login&& login) {
  if (gate == nullptr) {
    login();
    return;
  }
  LoginGate::Turn turn = gate->await_turn(cancel);
  try {
    login();
  } catch (...) {
    turn.failed();
    throw;
  }
  turn.accepted();
}

}  // namespace tavrin
