#include <climits>
#include <mutex>
#include <variant>

#include "pkg/log/log.h"
#include "pkg/log/text_handler.h"
#include "pkg/log/writer.h"

namespace quirn::log {

namespace internal {
std::atomic<int> default_min_level{static_cast<int>(Level::kInfo)};
}  // namespace internal

namespace {

struct Installed {
  std::shared_ptr<const Handler> handler;
  uint64_t generation;
};

// Until a set-up installs another, records at info and above go to standard
// error. The state is never destroyed, so logging stays safe during exit.
// A mutex rather than std::atomic<std::shared_ptr>: this library's version
// releases that one's internal lock after a load with relaxed order, so a
// store racing a load is not ordered after it.
struct InstalledSlot {
  std::mutex mu;
  std::shared_ptr<const Installed> current;

  std::shared_ptr<const Installed> load() {
    std::lock_guard lock(mu);
    return current;
  }
  void store(std::shared_ptr<const Installed> next) {
    std::lock_guard lock(mu);
    current.swap(next);
  }
};

InstalledSlot& InstalledState() {
  static auto* state =
      new InstalledSlot{{},
                        std::make_shared<const Installed>(Installed{
                            std::make_shared<TextHandler>(StderrWriter(), Level::kInfo), 1})};
  return *state;
}

int LowestEnabledLevel(const Handler& handler) {
  constexpr int kLowestProbe = static_cast<int>(Level::kDebug) - 4;
  constexpr int kHighestProbe = static_cast<int>(Level::kError) + 4;
  if (handler.Enabled(static_cast<Level>(kLowestProbe))) return INT_MIN;
  for (int l = kLowestProbe + 1; l <= kHighestProbe; ++l) {
    if (handler.Enabled(static_cast<Level>(l))) return l;
  }
  return INT_MAX;
}

// An attribute that owns its text, for loggers that outlive the call that
// made them.
struct OwnedAttr {
  std::string key;
  std::string text;
  Value value;

  explicit OwnedAttr(const Attr& a) : key(a.key), value(a.value) {
    if (a.value.kind() == Value::Kind::kString) text = a.value.str();
  }
  Attr View() const {
    if (value.kind() == Value::Kind::kString) return Attr{key, Value(std::string_view(text))};
    return Attr{key, value};
  }
};

using Derivation = std::variant<std::vector<OwnedAttr>, std::string>;  // attrs or a group

// The handler of loggers taken from Default(): it hands each record to the
// handler installed at that moment, derived with the same attributes and
// groups, so a component may build its logger before the set-up runs.
class FollowingHandler : public Handler {
 public:
  FollowingHandler() = default;
  explicit FollowingHandler(std::vector<Derivation> derivations)
      : derivations_(std::move(derivations)) {}

  bool Enabled(Level level) const override { return log::Enabled(level); }

  Status Handle(const Record& record) const override {
    std::shared_ptr<const Handler> handler = Resolve();
    if (!handler->Enabled(record.level)) return Ok();
    return handler->Handle(record);
  }

  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    if (attrs.empty()) return std::make_shared<FollowingHandler>(derivations_);
    std::vector<Derivation> derivations = derivations_;
    std::vector<OwnedAttr> owned;
    owned.reserve(attrs.size());
    for (const Attr& a : attrs) owned.emplace_back(a);
    derivations.emplace_back(std::move(owned));
    return std::make_shared<FollowingHandler>(std::move(derivations));
  }

  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override {
    std::vector<Derivation> derivations = derivations_;
    if (!name.empty()) derivations.emplace_back(std::string(name));
    return std::make_shared<FollowingHandler>(std::move(derivations));
  }

 private:
  std::shared_ptr<const Handler> Resolve() const {
    std::shared_ptr<const Installed> installed = InstalledState().load();
    if (derivations_.empty()) return installed->handler;
    std::lock_guard lock(mu_);
    if (generation_ != installed->generation) {
      std::shared_ptr<const Handler> h = installed->handler;
      for (const Derivation& d : derivations_) {
        if (const auto* attrs = std::get_if<std::vector<OwnedAttr>>(&d)) {
          std::vector<Attr> views;
          views.reserve(attrs->size());
          for (const OwnedAttr& a : *attrs) views.push_back(a.View());
          h = h->WithAttrs(views);
        } else {
          h = h->WithGroup(std::get<std::string>(d));
        }
      }
      resolved_ = std::move(h);
      generation_ = installed->generation;
    }
    return resolved_;
  }

  std::vector<Derivation> derivations_;
  mutable std::mutex mu_;
  mutable uint64_t generation_ = 0;
  mutable std::shared_ptr<const Handler> resolved_;
};

const std::shared_ptr<const Handler>& RootFollowingHandler() {
  static auto* root = new std::shared_ptr<const Handler>(std::make_shared<FollowingHandler>());
  return *root;
}

}  // namespace

Logger::Logger() : handler_(RootFollowingHandler()) {}

void Logger::Emit(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  // Failures of logging are not the caller's business.
  (void)handler_->Handle(Record{base::Now(), level, msg, attrs});
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  return Logger(handler_->WithAttrs(std::span<const Attr>(attrs.begin(), attrs.size())));
}

Logger Logger::WithGroup(std::string_view name) const { return Logger(handler_->WithGroup(name)); }

const Logger& Default() {
  static const auto* logger = new Logger();
  return *logger;
}

void SetDefault(std::shared_ptr<const Handler> handler) {
  static std::mutex mu;  // orders generations
  if (handler == nullptr) handler = std::make_shared<DiscardHandler>();
  std::lock_guard lock(mu);
  auto& state = InstalledState();
  uint64_t generation = state.load()->generation + 1;
  int min_level = LowestEnabledLevel(*handler);
  state.store(std::make_shared<const Installed>(Installed{std::move(handler), generation}));
  internal::default_min_level.store(min_level, std::memory_order_relaxed);
}

std::shared_ptr<const Handler> DefaultHandler() { return InstalledState().load()->handler; }

namespace internal {

void EmitDefault(Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::shared_ptr<const Handler> handler = InstalledState().load()->handler;
  if (!handler->Enabled(level)) return;
  (void)handler->Handle(Record{base::Now(), level, msg, attrs});
}

}  // namespace internal
}  // namespace quirn::log
