#include "core/transport/login_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/base/cancel.h"
#include "core/base/errors.h"

namespace tavrin {
namespace {

// What the next connection would meet at the gate: its turn, a login that
// goes through at once, or the refusal.
std::string next_turn(LoginGate& gate) {
  try {
    LoginGate::Turn turn = gate.await_turn(nullptr);
    return "turn";
  } catch (const Error& e) {
    return std::string("refused: ") + e.what();
  }
}

// A login through `gate` that ends with `how`; returns what it threw.
std::string log_in(LoginGate& gate, const std::function<void()>& how) {
  try {
    log_in_through(&gate, nullptr, how);
    return "accepted";
  } catch (const Error& e) {
    return e.what();
  }
}

// One connection after the other, as the gate lets them through: a
// refusal for good shuts it for all that follow, without a word to the
// server; anything else hands the turn on; an accepted login stays
// accepted whatever later connections meet.
TEST(LoginGate, ARefusalForGoodShutsItAndAnythingElseHandsTheTurnOn) {
  LoginGate gate;
  EXPECT_EQ(log_in(gate, [] { throw Error("421 Too many connections"); }),
            "421 Too many connections");
  EXPECT_EQ(log_in(gate, [] { throw PermanentError("530 Login incorrect."); }),
            "530 Login incorrect.");
  int sent = 0;
  EXPECT_EQ(log_in(gate, [&] { ++sent; }), "530 Login incorrect.");
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(next_turn(gate), "refused: 530 Login incorrect.");
  EXPECT_THROW(gate.check(), PermanentError);

  LoginGate accepting;
  EXPECT_EQ(log_in(accepting, [] {}), "accepted");
  EXPECT_EQ(log_in(accepting, [] { throw PermanentError("530 Login incorrect."); }),
            "530 Login incorrect.");
  EXPECT_EQ(log_in(accepting, [&] { ++sent; }), "accepted");
  EXPECT_EQ(sent, 1);
  EXPECT_NO_THROW(accepting.check());
}

// A turn given up without a word (the connection dropped) passes on; one
// waiting for a turn that is held ends at the user's request.
TEST(LoginGate, AnAbandonedTurnPassesOnAndAWaitEndsOnRequest) {
  LoginGate gate;
  {
    LoginGate::Turn held = gate.await_turn(nullptr);
    CancelToken cancel;
    cancel.request();
    EXPECT_THROW((void)gate.await_turn(&cancel), Interrupted);
  }
  EXPECT_EQ(next_turn(gate), "turn");
}

}  // namespace
}  // namespace tavrin
