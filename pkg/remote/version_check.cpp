/*
 * Opens a WebSocket to the server and turns the answer to the upgrade into a verdict on this
 * client's version. CheckServerVersion goes through dialForVersionCheck, which parses the address,
 * has Dial run the network steps and maps the resulting Probe to a Status. Dial chains resolve,
 * connect, TLS for wss and upgrade as callbacks that share one `done` flag, while RunProbe drives
 * them on the calling thread. Each path through the chain has to set `done`, or the probe runs on
 * until it is aborted.
 */
#include "pkg/remote/version_check.h"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <functional>

#include "internal/buildinfo/buildinfo.h"
#include "pkg/httpclient/url.h"
#include "pkg/remote/remote_url.h"

namespace quirn::remote {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

constexpr auto kHandshakeLimit = std::chrono::seconds(10);

// Outcome of one dial. `ec` is clear after an accepted upgrade; `status` and `min_version` are
// filled by StartUpgrade alone, so a failed resolve, connect or TLS handshake leaves them at 0 and
// empty.
struct Probe {
  beast::error_code ec;
  int status = 0;  // of a declined upgrade
  std::string min_version;
};

// Runs the handlers until the probe is done; the context's end or the
// handshake limit closes the socket, which ends the pending operation.
void RunProbe(net::io_context& ioc, const base::Context& ctx, const bool& done,
              const std::function<void()>& abort) {
  const auto deadline = std::chrono::steady_clock::now() + kHandshakeLimit;
  bool aborted = false;
  while (!done) {
    // Short slices let a cancelled context or a passed deadline be noticed within about 50 ms,
    // although neither wakes a handler.
    ioc.run_for(std::chrono::milliseconds(50));
    if (done) break;
    if (!aborted && (ctx.Done() || std::chrono::steady_clock::now() >= deadline)) {
      aborted = true;
      abort();
    }
    // run_for leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing until restart(). After an abort, running dry means no handler is left to set `done`.
    if (ioc.stopped()) {
      if (aborted) break;
      ioc.restart();
    }
  }
}

void Decorate(websocket::request_type& req) {
  req.set(http::field::user_agent, ClientUserAgent());
  req.set("X-Client-Version", std::string(buildinfo::Version()));
}

template <class WebSocket>
void StartUpgrade(WebSocket& ws, websocket::response_type& res, const std::string& host_header,
                  const std::string& target, Probe& probe, bool& done) {
  ws.set_option(websocket::stream_base::decorator(Decorate));
  ws.set_option(
      websocket::stream_base::timeout{kHandshakeLimit, websocket::stream_base::none(), false});
  ws.async_handshake(res, host_header, target, [&](beast::error_code ec) {
    if (ec) {
      probe.ec = ec;
      probe.status = res.result_int();
      if (auto it = res.find("X-Min-Version"); it != res.end()) {
        probe.min_version = std::string(it->value());
      }
      done = true;
      return;
    }
    // The upgrade was accepted, which settles the check, so an error while closing is dropped and
    // `probe.ec` stays clear.
    ws.async_close(websocket::close_reason(websocket::close_code::normal, "version check complete"),
                   [&](beast::error_code) { done = true; });
  });
}

Probe Dial(const base::Context& ctx, const httpclient::URL& url) {
  Probe probe;
  bool done = false;
  const bool tls = url.Scheme == "wss";
  const std::string host = url.Hostname();
  std::string port = url.Port();
  if (port.empty()) port = tls ? "443" : "80";
  const std::string target = httpclient::RequestTarget(url.Path.empty() ? "/" : url.Path);

  // The handlers capture this frame's locals by reference; they run inside RunProbe, while the
  // frame is alive. The I/O objects are declared after the io_context so that they are destroyed
  // before it.
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  websocket::response_type res;
  ssl::context tls_ctx(ssl::context::tls_client);
  tls_ctx.set_default_verify_paths();
  tls_ctx.set_verify_mode(ssl::verify_peer);
  websocket::stream<beast::tcp_stream> plain(ioc);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> secure(ioc, tls_ctx);
  beast::tcp_stream& socket =
      tls ? beast::get_lowest_layer(secure) : beast::get_lowest_layer(plain);

  auto fail = [&](beast::error_code ec) {
    probe.ec = ec;
    done = true;
  };
  resolver.async_resolve(host, port, [&](beast::error_code ec, tcp::resolver::results_type found) {
    if (ec) return fail(ec);
    socket.async_connect(found, [&](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return fail(ec);
      if (!tls) return StartUpgrade(plain, res, url.Host, target, probe, done);
      SSL* native = secure.next_layer().native_handle();
      if (!SSL_set_tlsext_host_name(native, host.c_str())) {
        return fail(
            beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
      }
      // verify_peer checks the certificate chain; this ties the certificate to the host dialled,
      // without which a valid certificate for another name would pass.
      secure.next_layer().set_verify_callback(ssl::host_name_verification(host));
      secure.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
        if (ec) return fail(ec);
        StartUpgrade(secure, res, url.Host, target, probe, done);
      });
    });
  });
  RunProbe(ioc, ctx, done, [&] {
    resolver.cancel();
    beast::error_code ignored;
    socket.socket().close(ignored);
  });
  if (!done) probe.ec = net::error::timed_out;
  return probe;
}

}  // namespace

std::string ClientUserAgent() { return buildinfo::UserAgent(); }

std::optional<Error> VersionBlockedFromResponse(int status, std::string_view min_version) {
  if (status != 426) return std::nullopt;
  if (!min_version.empty()) {
    return Error(ErrVersionBlocked,
                 fmt::format("Quirn CLI {} is too old (minimum required: {}). Please upgrade at {}",
                             buildinfo::Version(), min_version, kReleasePageURL));
  }
  return Error(ErrVersionBlocked, fmt::format("Quirn CLI {} is too old. Please upgrade at {}",
                                              buildinfo::Version(), kReleasePageURL));
}

Status dialForVersionCheck(const base::Context& ctx, std::string_view ws_url) {
  QUIRN_ASSIGN_OR_RETURN(httpclient::URL url, httpclient::ParseURL(ws_url));
  Probe probe;
  // Setting up the TLS context can throw; once turned into a Status, the failure is treated by
  // CheckServerVersion like an unreachable server.
  try {
    probe = Dial(ctx, url);
  } catch (const std::exception& e) {
    return Failf("websocket dial: {}", e.what());
  }
  if (!probe.ec) return Ok();
  if (auto blocked = VersionBlockedFromResponse(probe.status, probe.min_version)) {
    return Fail(*blocked);
  }
  // A non-zero status was recorded by StartUpgrade; failures before the upgrade leave 0 and show
  // the error's own text.
  if (probe.status != 0) return Failf("websocket: bad handshake (status {})", probe.status);
  return Failf("websocket dial: {}", probe.ec.message());
}

Status CheckServerVersion(const base::Context& ctx, std::string_view url,
                          std::optional<int64_t> port_override) {
  auto urls = ParseRemoteURL(url, port_override);
  if (!urls) return Fail(Wrap(urls.error(), "invalid remote URL"));
  Status primary = dialForVersionCheck(ctx, urls->Primary);
  if (primary) return Ok();
  // A refusal is final, so the fallback is not dialled. With 401 from the primary and 426 from the
  // fallback, the fallback's block is returned; with 401 from both, the check passes. Each dial
  // has its own ten-second limit, so two can take about twenty.
  if (primary.error().Is(ErrVersionBlocked)) return primary;
  Status fallback = dialForVersionCheck(ctx, urls->Fallback);
  if (!fallback && fallback.error().Is(ErrVersionBlocked)) return fallback;
  return Ok();
}

}  // namespace quirn::remote
