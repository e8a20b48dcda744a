// A fake of the hosted platform's API on 127.0.0.1 for the tests of its
// clients and commands: answers scripted by method and path (the query is not
// part of it; unknown routes answer 404), every request recorded.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/time.h"
#include "tests/support/loopback_http.h"

namespace quirn::testsupport {

inline LoopbackHTTPResponse Json(int status, std::string body) {
  return LoopbackHTTPResponse{
      .Status = status, .Headers = {{"Content-Type", "application/json"}}, .Body = std::move(body)};
}

class FakePlatform {
 public:
  using Route = std::function<LoopbackHTTPResponse(const LoopbackHTTPRequest&)>;

  FakePlatform() = default;
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // The answer to `method` on `path` (the query is not part of it).
  void On(const std::string& method, const std::string& path, Route route) {
    std::lock_guard lock(mu_);
    routes_[{method, path}] = std::move(route);
  }
  void OnJson(const std::string& method, const std::string& path, int status, std::string body) {
    On(method, path, [status, body](const LoopbackHTTPRequest&) { return Json(status, body); });
  }
  // The refresh answer of a platform that accepts every refresh token.
  void AcceptRefresh(const std::string& access_token = "access-new") {
    OnJson("POST", "/api/v1/device-refresh", 200,
           R"({"accessToken":")" + access_token + R"(","createdAt":")" +
               base::FormatRFC3339(base::Now()) + R"(","expiresAt":")" +
               base::FormatRFC3339(base::Now() + std::chrono::hours(1)) + R"("})");
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

  std::vector<LoopbackHTTPRequest> Received() { return server_.Received(); }
  // The requests of one method and path, in order.
  std::vector<LoopbackHTTPRequest> Requests(const std::string& method, const std::string& path) {
    std::vector<LoopbackHTTPRequest> out;
    for (const LoopbackHTTPRequest& r : server_.Received()) {
      if (r.Method == method && r.Path() == path) out.push_back(r);
    }
    return out;
  }
  bool WaitForRequests(size_t count) { return server_.WaitForRequests(count); }

 private:
  LoopbackHTTPResponse Handle(const LoopbackHTTPRequest& request) {
    Route route;
    {
      std::lock_guard lock(mu_);
      auto it = routes_.find({request.Method, request.Path()});
      if (it != routes_.end()) route = it->second;
    }
    if (!route) return Json(404, R"({"error":"no such route"})");
    return route(request);
  }

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  // Last, so it stops before the routes go.
  testsupport::LoopbackHTTPServer server_{
      [this](const LoopbackHTTPRequest& request) { return Handle(request); }};
};

}  // namespace quirn::testsupport
