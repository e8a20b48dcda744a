// The one HTTP client of the program, over libcurl: one transfer per
// request, so a Client may serve any number of threads at once.
//
//   httpclient::Client client({.Timeout = std::chrono::seconds(30)});
//   httpclient::Request req{.Method = "POST", .URL = url, .Body = body};
//   req.Headers.Set("Content-Type", "application/json");
//   auto resp = client.Do(ctx, req);  // an error only when no reply came
//
// Only http and https are spoken, for the request and for every redirect.
// Redirects are followed (at most 10 by default) within the request's time
// limit; a redirect to another host, port or scheme carries no
// Authorization or Cookie header. The caller's context ends a transfer at
// once, whatever it is waiting for.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/httpclient/header.h"
#include "pkg/httpclient/status_text.h"

namespace quirn::httpclient {

// The request's time limit passed before it was done.
inline const ErrorKind ErrTimeout{"request timed out"};
// The URL's scheme is neither http nor https.
inline const ErrorKind ErrUnsupportedScheme{"unsupported protocol scheme"};

struct Request {
  std::string Method = "GET";
  std::string URL{};
  Header Headers{};
  // Sent with its length for every method but GET and HEAD; a POST without
  // one sends "Content-Length: 0".
  std::string Body{};
  // The whole request's limit, redirects and body included; zero: the
  // client's; negative: none.
  std::chrono::nanoseconds Timeout{0};
};

struct Response {
  int StatusCode = 0;
  // The code and the reason phrase, "404 Not Found"; the standard phrase
  // when the server sent none.
  std::string Status{};
  Header Headers{};
  // Empty for a streamed read, whose body went to the handler.
  std::string Body{};
  // Where the last redirect led; the request's URL without redirects.
  std::string URL{};
};

struct ClientOptions {
  // The limit of each request that sets none of its own; zero: none.
  std::chrono::nanoseconds Timeout{0};
  int MaxRedirects = 10;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  std::chrono::nanoseconds Timeout() const { return options_.Timeout; }

  // Sends the request and reads the whole reply. Any status is a reply;
  // errors are transport failures, time-outs (ErrTimeout) and an ended
  // context (its own error kind), each worded `Post "<url>": <cause>`.
  Result<Response> Do(const base::Context& ctx, const Request& request) const;

  // Hands the body to `on_data` piece by piece as it arrives, with the
  // reply's head; returning false stops the read without error, an error
  // ends it with that error. The returned response has no body.
  using BodyHandler = std::function<Result<bool>(const Response& head, std::string_view data)>;
  Result<Response> Stream(const base::Context& ctx, const Request& request,
                          const BodyHandler& on_data) const;

  // The same, line by line: a line ends at a line feed, a carriage return
  // before it is dropped, and a last line without one is handed over at the
  // end. A line longer than `max_line` bytes ends the read with an error.
  using LineHandler = std::function<Result<bool>(const Response& head, std::string_view line)>;
  Result<Response> StreamLines(const base::Context& ctx, const Request& request,
                               const LineHandler& on_line, size_t max_line = 64 * 1024) const;

 private:
  ClientOptions options_;
};

// Loads libcurl now (it is loaded on the first request otherwise), for a
// component that wants to fail at set-up rather than at first use.
Status EnsureLoaded();

}  // namespace quirn::httpclient
