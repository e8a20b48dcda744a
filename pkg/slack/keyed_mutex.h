// One mutex per key, for serialising work on one session or one document
// while other keys go on in parallel. An entry lives only while someone holds
// or waits for it, so the map does not grow with every key ever seen.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quirn::slack {

class KeyedMutex {
  struct Entry {
    std::mutex mu;
    int users = 0;
  };

 public:
  class Lock {
   public:
    Lock(KeyedMutex& owner, std::string key) : owner_(owner), key_(std::move(key)) {
      {
        std::lock_guard lock(owner_.mu_);
        auto& slot = owner_.entries_[key_];
        if (!slot) slot = std::make_unique<Entry>();
        entry_ = slot.get();
        ++entry_->users;
      }
      entry_->mu.lock();
    }
    ~Lock() {
      entry_->mu.unlock();
      std::lock_guard lock(owner_.mu_);
      if (--entry_->users == 0) owner_.entries_.erase(key_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    KeyedMutex& owner_;
    std::string key_;
    Entry* entry_ = nullptr;
  };

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace quirn::slack
