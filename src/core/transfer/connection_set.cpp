#include "core/transfer/connection_set.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/base/cancel.h"
#include "core/base/errors.h"
#include "core/transfer/run_context.h"

namespace tavrin {

ConnectionSet::ConnectionSet(const RunContext& context, const Profile& profile)
    : context_(context), profile_(profile) {}

ConnectionSet::~ConnectionSet() {
  for (auto& opener : openers_) {
    if (opener.joinable()) {
      opener.join();
    }
  }
  // Each goodbye waits for the server's answer: said all at once, they
  // cost one round trip instead of one per connection.
  std::vector<std::thread> closers;
  for (auto& transport : idle_) {
    try {
      closers.emplace_back([&transport] { transport->close(); });
    } catch (const std::system_error&) {
      transport->close();
    }
  }
  for (auto& closer : closers) {
    closer.join();
  }
}

void ConnectionSet::reserve(std::size_t count, const Credential& credential) {
  count = std::min<std::size_t>(count, MAX_PARALLEL_CONNECTIONS);
  std::function<void(const std::function<void()>&)> scope;
  // The starter's context (where a window hears of a changed host key)
  // goes along into every opener.
  if (const auto& make_scope = context_.worker_scope()) {
    scope = make_scope();
  }
  const std::lock_guard lock(mutex_);
  while (idle_.size() + opening_ < count) {
    ++opening_;
    try {
      openers_.emplace_back([this, &credential, scope] {
        if (scope) {
          scope([&] { run_opener(credential); });
        } else {
          run_opener(credential);
        }
      });
    } catch (const std::system_error&) {
      // No more threads: the work opens what it needs itself.
      --opening_;
      break;
    }
  }
}

void ConnectionSet::run_opener(const Credential& credential) noexcept {
  std::unique_ptr<Transport> transport;
  std::exception_ptr failure;
  try {
    transport = open(credential);
  } catch (...) {
    failure = std::current_exception();
  }
  const std::lock_guard lock(mutex_);
  --opening_;
  if (transport) {
    idle_.push_back(std::move(transport));
  } else {
    failures_.push_back(failure);
  }
  changed_.notify_all();
}

std::unique_ptr<Transport> ConnectionSet::take(const CancelToken* stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!idle_.empty()) {
      auto transport = std::move(idle_.front());
      idle_.pop_front();
      return transport;
    }
    if (stop != nullptr && stop->requested()) {
      return nullptr;
    }
    // A failure only once no opening is under way any more: on a server
    // that takes fewer connections than asked, one that opens later still
    // serves.
    if (opening_ == 0) {
      if (failures_.empty()) {
        return nullptr;
      }
      const std::exception_ptr failure = failures_.front();
      failures_.pop_front();
      std::rethrow_exception(failure);
    }
    throw_if_cancelled(context_.cancel());
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

std::unique_ptr<Transport> ConnectionSet::open(const Credential& credential) {
  // Nothing goes out once the server refused the login for good.
  gate_->check();
  auto transport = context_.transport_factory()(profile_, credential, context_.cancel());
  transport->set_login_gate(gate_);
  try {
    transport->open();
  } catch (...) {
    transport->close();
    throw;
  }
  return transport;
}

std::unique_ptr<Transport> ConnectionSet::take_or_open(const Credential& credential) {
  if (auto transport = take()) {
    return transport;
  }
  return open(credential);
}

void ConnectionSet::give_back(std::unique_ptr<Transport> transport) noexcept {
  if (!transport) {
    return;
  }
  std::vector<std::unique_ptr<Transport>> back;
  try {
    transport->set_upload_progress({});
    transport->set_note_sink({});
    transport->set_in_place_sink({});
    transport->set_connection_source({});
    while (auto spare = transport->take_spare()) {
      spare->set_login_gate(gate_);
      back.push_back(std::move(spare));
    }
    transport->keep_spares(false);
    back.push_back(std::move(transport));
  } catch (...) {
    // Out of memory: what could not be kept is closed.
    if (transport) {
      transport->close();
    }
  }
  try {
    const std::lock_guard lock(mutex_);
    for (auto& each : back) {
      idle_.push_back(std::move(each));
    }
    changed_.notify_all();
  } catch (...) {
    for (auto& each : back) {
      if (each) {
        each->close();
      }
    }
  }
}

ConnectionSource ConnectionSet::source() {
  return [this](const CancelToken* stop) { return take(stop); };
}

}  // namespace tavrin
