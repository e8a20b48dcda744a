// For tests: a client that keeps every capture, set in the module slot for
// the object's life.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "tarnwick-cli/pkg/analytics/analytics.h"

namespace tarnwick::testing {

class RecordingAnalytics {
 public:
  RecordingAnalytics() { analytics::SetClient(client_); }
  ~RecordingAnalytics() { analytics::SetClient(nullptr); }
  RecordingAnalytics(const RecordingAnalytics&) = delete;
  RecordingAnalytics& operator=(const RecordingAnalytics&) = delete;

  std::vector<analytics::Capture> Captures() const {
    std::lock_guard lock(client_->mu);
    return client_->captures;
  }

 private:
  struct Client : analytics::Client {
    void Enqueue(const analytics::Capture& capture) override {
      std::lock_guard lock(mu);
      captures.push_back(capture);
    }
    std::mutex mu;
    std::vector<analytics::Capture> captures;
  };
  std::shared_ptr<Client> client_ = std::make_shared<Client>();
};

}  // namespace tarnwick::testing
