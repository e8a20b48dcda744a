// Running the UI's commands in tests, without a terminal or a loop: a
// command is run on the calling thread, batches part by part, and its
// messages are handed back in order for the test to deliver when it wants
// (so answers can be made to arrive in any order). Timers are recorded,
// not waited for; a test fires one when it chooses.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/format.h"
#include "pkg/base/time.h"
#include "pkg/term/msg.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/model.h"

namespace quirn::tui::testing {

struct Ran {
  std::vector<term::Msg> msgs;           // answers, in the order the parts ran
  std::vector<term::TickRequest> ticks;  // timers armed
  bool quit = false;

  // The names of the placeholder commands among the answers.
  std::vector<std::string> Placeholders() const {
    std::vector<std::string> names;
    for (const term::Msg& msg : msgs) {
      if (const auto* p = msg.As<placeholderMsg>()) names.push_back(p->command);
    }
    return names;
  }
  // The timers' delays in milliseconds.
  std::vector<long> TickMillis() const {
    std::vector<long> out;
    for (const auto& t : ticks) {
      out.push_back(static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(t.After).count()));
    }
    return out;
  }
  // The first answer of type T, or null.
  template <typename T>
  const T* Find() const {
    for (const term::Msg& msg : msgs) {
      if (const T* v = msg.As<T>()) return v;
    }
    return nullptr;
  }
};

inline void Collect(const term::Msg& msg, Ran& ran) {
  if (msg.Empty()) return;
  if (const auto* batch = msg.As<term::BatchMsg>()) {
    for (const term::Cmd& part : batch->Cmds) {
      if (part) Collect(part(base::Context::Background()), ran);
    }
    return;
  }
  if (const auto* tick = msg.As<term::TickRequest>()) {
    ran.ticks.push_back(*tick);
    return;
  }
  if (msg.Is<term::QuitMsg>()) {
    ran.quit = true;
    return;
  }
  ran.msgs.push_back(msg);
}

inline Ran Run(const term::Cmd& cmd) {
  Ran ran;
  if (cmd) Collect(cmd(base::Context::Background()), ran);
  return ran;
}

// One message through Update.
inline std::pair<Model, Ran> Step(const Model& m, const term::Msg& msg) {
  auto [next, cmd] = m.Update(msg);
  return {std::move(next), Run(cmd)};
}

inline term::KeyMsg Key(std::string name) {
  // One character types itself; a named key ("up", "ctrl+c") types nothing.
  const bool one_char = !name.empty() && base::DecodeRune(name).size == name.size();
  return term::KeyMsg{name, one_char ? name : ""};
}

// Keys one after another; the answers of their commands are delivered
// after each key, in order, until none are left (timers not fired).
inline Model Press(Model m, const std::vector<std::string>& keys) {
  for (const std::string& k : keys) {
    auto [next, ran] = Step(m, Key(k));
    m = std::move(next);
    std::vector<term::Msg> queue = ran.msgs;
    for (size_t i = 0; i < queue.size(); ++i) {
      auto [after, more] = Step(m, queue[i]);
      m = std::move(after);
      queue.insert(queue.end(), more.msgs.begin(), more.msgs.end());
    }
  }
  return m;
}

// Delivers the answers of `cmd`, and of the commands they lead to, until
// none are left (timers not fired).
inline Model Settle(Model m, const term::Cmd& cmd) {
  std::vector<term::Msg> queue = Run(cmd).msgs;
  for (size_t i = 0; i < queue.size(); ++i) {
    auto [after, more] = Step(m, queue[i]);
    m = std::move(after);
    queue.insert(queue.end(), more.msgs.begin(), more.msgs.end());
  }
  return m;
}

}  // namespace quirn::tui::testing
