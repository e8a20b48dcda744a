/*
 * Runs one HTTP transfer per call on libcurl, reached through a table of functions that LoadCurl
 * hands out. Perform does the work for all three request calls: it puts a fresh easy handle into
 * its own multi handle, then alternates between driving the transfer and waiting on the sockets
 * and the context's descriptor. Meanwhile libcurl calls back into a Transfer on Perform's stack,
 * which collects the head and either keeps the body or passes it on. StreamLines adds a splitter
 * that turns body pieces into lines.
 */
#include "pkg/httpclient/client.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "pkg/base/duration.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/httpclient/curl_api.h"

namespace quirn::httpclient {
namespace {

using internal::CurlAPI;

// How often a transfer looks at its progress while nothing happens; the
// context's descriptor wakes it sooner.
constexpr int kPollMillis = 1000;

// libcurl reads 16 KiB at a time by default, so a large body costs a poll and
// a handler call per 16 KiB; the curl tool reads 100 KiB.
constexpr long kReceiveBufferBytes = 512 * 1024;

// "Post", "Get": the request's method as error texts name it.
std::string MethodWord(std::string_view method) {
  // An empty method reads as "Get", in step with the GET Perform falls back to. The first letter
  // is left as it is, so "POST" gives "Post".
  std::string word(method.empty() ? "Get" : method);
  for (size_t i = 1; i < word.size(); ++i) {
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  }
  return word;
}

// The size test comes first because a view need not end in a NUL, and strncasecmp could read past
// a shorter text.
bool HasPrefixFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// One transfer: what the callbacks fill in while libcurl runs it.
struct Transfer {
  const CurlAPI* api = nullptr;
  Response response;
  // Called with each piece of the body; null: the body is kept whole.
  const Client::BodyHandler* on_data = nullptr;
  // Stopping on request and failing both make libcurl report CURLE_WRITE_ERROR; this flag and
  // handler_error let Perform tell them apart.
  bool stopped = false;  // the handler asked to stop
  std::optional<Error> handler_error;

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new reply head: an interim reply or a redirect came before it.
      t->response.Headers = Header();
      t->response.Status.clear();
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // "HTTP/1.1 404 Not Found" gives the code "404" and the reason "Not Found". An HTTP/2 head
        // has no reason, so after trimming the code is all that is left and StatusText supplies
        // the phrase.
        std::string_view rest = base::TrimSpace(line.substr(sp + 1));
        const size_t sp2 = rest.find(' ');
        const std::string_view code = rest.substr(0, sp2);
        const std::string_view reason =
            sp2 == std::string_view::npos ? std::string_view() : base::TrimSpace(rest.substr(sp2));
        int value = 0;
        for (char c : code) {
          if (c < '0' || c > '9') break;
          value = value * 10 + (c - '0');
        }
        t->response.StatusCode = value;
        t->response.Status = fmt::format("{} {}", code, reason.empty() ? StatusText(value) : reason);
        while (t->response.Status.ends_with(' ')) t->response.Status.pop_back();
      }
      return n;
    }
    // The blank line that ends a head has no colon and so adds nothing.
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      t->response.Headers.Add(line.substr(0, colon), base::TrimSpace(line.substr(colon + 1)));
    }
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->on_data == nullptr) {
      t->response.Body.append(data, n);
      return n;
    }
    // The handler sees the status and headers already filled in, but URL is still empty: Perform
    // sets it after the transfer.
    auto go_on = (*t->on_data)(t->response, std::string_view(data, n));
    if (!go_on) {
      t->handler_error = go_on.error();
      return CURL_WRITEFUNC_ERROR;
    }
    if (!*go_on) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
};

// Frees what a transfer set up, on every way out.
struct Handles {
  const CurlAPI& api;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;

  // The order matters: the easy handle must leave the multi handle before either is cleaned up,
  // and the header list, which libcurl uses without copying, must outlive the easy handle.
  ~Handles() {
    if (added) api.multi_remove_handle(multi, easy);
    if (easy != nullptr) api.easy_cleanup(easy);
    if (multi != nullptr) api.multi_cleanup(multi);
    if (headers != nullptr) api.slist_free_all(headers);
  }
};

Result<Response> Perform(const base::Context& ctx, const Request& request,
                         const ClientOptions& options, const Client::BodyHandler* on_data) {
  const std::string method = request.Method.empty() ? "GET" : request.Method;
  auto fail = [&](const Error& cause) -> Result<Response> {
    return Fail(Wrapf(cause, "{} {}", MethodWord(method), base::Quote(request.URL)));
  };
  if (!HasPrefixFold(request.URL, "http://") && !HasPrefixFold(request.URL, "https://")) {
    const size_t colon = request.URL.find(':');
    const std::string scheme = colon == std::string::npos ? "" : request.URL.substr(0, colon);
    return fail(Error(ErrUnsupportedScheme,
                      fmt::format("unsupported protocol scheme {}", base::Quote(scheme))));
  }
  if (Status st = ctx.Err(); !st) return fail(st.error());
  auto loaded = internal::LoadCurl();
  if (!loaded) return fail(loaded.error());
  const CurlAPI& api = **loaded;

  Handles h{api};
  h.easy = api.easy_init();
  h.multi = api.multi_init();
  if (h.easy == nullptr || h.multi == nullptr) return fail(Error("cannot start a transfer"));

  Transfer t;
  t.api = &api;
  t.on_data = on_data;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* e = h.easy;
  api.easy_setopt(e, CURLOPT_URL, request.URL.c_str());
  api.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.MaxRedirects));
  // Keeps libcurl from using signals for its time-outs, which would be unsafe with transfers on
  // several threads.
  api.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  api.easy_setopt(e, CURLOPT_HEADERFUNCTION, Transfer::OnHeader);
  api.easy_setopt(e, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(e, CURLOPT_WRITEFUNCTION, Transfer::OnBody);
  api.easy_setopt(e, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  // The trust store OpenSSL's own clients use (the WebSocket among them):
  // one setting for every connection of the program.
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  if (ca_file != nullptr && *ca_file != '\0') api.easy_setopt(e, CURLOPT_CAINFO, ca_file);
  const char* ca_dir = std::getenv("SSL_CERT_DIR");
  if (ca_dir != nullptr && *ca_dir != '\0') api.easy_setopt(e, CURLOPT_CAPATH, ca_dir);

  const bool sends_body = method != "GET" && method != "HEAD";
  if (method == "GET") {
    api.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    api.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // libcurl does not copy the body, so request.Body must stay unchanged until the transfer ends.
    // The explicit size lets it hold NUL bytes. Other methods, such as PUT, are sent as a POST
    // with the method word replaced.
    api.easy_setopt(e, CURLOPT_POST, 1L);
    api.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    api.easy_setopt(e, CURLOPT_POSTFIELDS, request.Body.data());
    if (method != "POST") api.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  for (const auto& [name, value] : request.Headers.Entries()) {
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    h.headers = api.slist_append(h.headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form type the caller did
  // not ask for.
  if (!request.Headers.Has("Expect")) h.headers = api.slist_append(h.headers, "Expect:");
  // A name with nothing after the colon removes libcurl's own header, here the
  // application/x-www-form-urlencoded it adds to a POST.
  if (sends_body && !request.Headers.Has("Content-Type")) {
    h.headers = api.slist_append(h.headers, "Content-Type:");
  }
  api.easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);

  const std::chrono::nanoseconds limit = request.Timeout.count() != 0 ? request.Timeout
                                                                      : options.Timeout;
  if (limit.count() > 0) {
    // Rounded up because libcurl takes 0 as no limit: 200 microseconds become 1 ms, where
    // truncation would give 0.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    api.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }

  if (api.multi_add_handle(h.multi, e) != CURLM_OK) return fail(Error("cannot start a transfer"));
  h.added = true;

  // With a negative descriptor there is nothing extra to wait on, and an ended context is noticed
  // when the poll returns, after kPollMillis at the latest.
  const int ctx_fd = ctx.Fd();
  curl_waitfd wait_fd{};
  wait_fd.fd = ctx_fd;
  wait_fd.events = CURL_WAIT_POLLIN;
  for (;;) {
    int running = 0;
    if (const CURLMcode mc = api.multi_perform(h.multi, &running); mc != CURLM_OK) {
      return fail(Error(api.multi_strerror(mc)));
    }
    // Tested before the context, so a transfer that has just finished keeps its result even if the
    // context ended meanwhile.
    if (running == 0) break;
    if (Status st = ctx.Err(); !st) return fail(st.error());
    const CURLMcode mc =
        api.multi_poll(h.multi, ctx_fd >= 0 ? &wait_fd : nullptr, ctx_fd >= 0 ? 1 : 0,
                       kPollMillis, nullptr);
    if (mc != CURLM_OK) return fail(Error(api.multi_strerror(mc)));
    if (Status st = ctx.Err(); !st) return fail(st.error());
  }

  // multi_perform reports trouble with the multi handle; the outcome of the transfer itself
  // arrives as a queued message.
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = api.multi_info_read(h.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  }
  // The handler's error goes back as it is, without the method and URL that `fail` puts in front.
  if (t.handler_error) return Fail(*t.handler_error);
  if (result != CURLE_OK && !(t.stopped && result == CURLE_WRITE_ERROR)) {
    if (Status st = ctx.Err(); !st) return fail(st.error());
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return fail(Error(ErrTimeout, fmt::format("timeout after {}", base::FormatDuration(limit))));
    }
    const std::string detail = error_text[0] != '\0' ? error_text : api.easy_strerror(result);
    return fail(Error(detail));
  }
  // The string belongs to the easy handle, so it is copied into the response before Handles frees
  // that.
  char* final_url = nullptr;
  api.easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &final_url);
  t.response.URL = final_url != nullptr ? final_url : request.URL;
  long code = 0;
  api.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  // libcurl's code wins over the one OnHeader parsed, and the status text is rebuilt to agree with
  // it.
  if (code != 0 && t.response.StatusCode != code) {
    t.response.StatusCode = static_cast<int>(code);
    t.response.Status = fmt::format("{} {}", code, StatusText(static_cast<int>(code)));
  }
  // A member is not moved implicitly on return; without the move the whole body would be copied.
  return std::move(t.response);
}

}  // namespace

Client::Client(ClientOptions options) : options_(options) {}

Result<Response> Client::Do(const base::Context& ctx, const Request& request) const {
  return Perform(ctx, request, options_, nullptr);
}

Result<Response> Client::Stream(const base::Context& ctx, const Request& request,
                                const BodyHandler& on_data) const {
  return Perform(ctx, request, options_, &on_data);
}

Result<Response> Client::StreamLines(const base::Context& ctx, const Request& request,
                                     const LineHandler& on_line, size_t max_line) const {
  std::string pending;
  bool stopped = false;
  auto deliver = [&](const Response& head, std::string_view line) -> Result<bool> {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto go_on = on_line(head, line);
    if (go_on && !*go_on) stopped = true;
    return go_on;
  };
  // The pieces "ab" and "c\r\nd" deliver "abc" and leave "d" in `pending` for the next piece or
  // the end of the body.
  const BodyHandler split = [&](const Response& head, std::string_view data) -> Result<bool> {
    while (!data.empty()) {
      const size_t eol = data.find('\n');
      if (eol == std::string_view::npos) {
        pending.append(data);
        break;
      }
      pending.append(data.substr(0, eol));
      data.remove_prefix(eol + 1);
      // Measured before deliver drops the carriage return, which therefore counts: with a limit of
      // 3, "abc\r\n" is too long.
      if (pending.size() > max_line) return Failf("line longer than {} bytes", max_line);
      auto go_on = deliver(head, pending);
      // The line handed over is a view into `pending`, so a handler must copy what it wants to
      // keep.
      pending.clear();
      if (!go_on || !*go_on) return go_on;
    }
    // Checked for unfinished lines too, so a body without line feeds cannot grow `pending` by more
    // than one piece past the limit.
    if (pending.size() > max_line) return Failf("line longer than {} bytes", max_line);
    return true;
  };
  // A failed transfer returns here, and its unfinished last line is not delivered.
  QUIRN_ASSIGN_OR_RETURN(Response response, Perform(ctx, request, options_, &split));
  if (!stopped && !pending.empty()) {
    QUIRN_RETURN_IF_ERROR(deliver(response, pending));
  }
  return response;
}

Status EnsureLoaded() {
  // Passes on success or the error and drops the function table; Perform asks LoadCurl for it on
  // each request.
  auto loaded = internal::LoadCurl();
  if (!loaded) return Fail(loaded.error());
  return Ok();
}

}  // namespace quirn::httpclient
