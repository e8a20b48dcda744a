/*
 * Turns a sync URL into the parts a dial needs, then into two WebSocket addresses that differ only
 * in scheme. ParseRemoteEndpoint does the checking and stops at the first failure; ParseRemoteURL
 * hands that error on and otherwise just orders wss and ws by PrimaryTLS. Neither function keeps
 * state between calls.
 */
#include "pkg/remote/remote_url.h"

#include <fmt/format.h>

#include <charconv>

#include "pkg/httpclient/url.h"
#include "pkg/log/log.h"

namespace quirn::remote {

Result<RemoteEndpoint> ParseRemoteEndpoint(std::string_view url,
                                           std::optional<int64_t> port_override) {
  if (!url.starts_with("quirn://") && !url.starts_with("ambrel://")) {
    return Failf("invalid URL scheme: must start with 'quirn://' (got: {})", url);
  }
  auto parsed = httpclient::ParseURL(url);
  if (!parsed) return Fail(Wrap(parsed.error(), "failed to parse URL"));
  const std::string host = parsed->Hostname();
  if (host.empty()) return Fail("URL must specify a host");

  const std::string url_port = parsed->Port();
  int64_t port = kDefaultPort;
  // The override replaces even a URL port that is out of range, such as 65536. A port that is not
  // a number has already failed in ParseURL.
  if (port_override) {
    port = *port_override;
    if (!url_port.empty()) {
      log::Default()
          .With("component", "remote_sync")
          .Warn("Remote sync URL port overridden by config",
                {{"urlPort", url_port}, {"configPort", *port_override}});
    }
  } else if (!url_port.empty()) {
    // Twenty digits overflow int64_t and fail here; 65536 parses and is left to the range check
    // below.
    auto [end, ec] = std::from_chars(url_port.data(), url_port.data() + url_port.size(), port);
    if (ec != std::errc() || end != url_port.data() + url_port.size()) {
      return Failf("invalid port in URL: {}", url_port);
    }
  }
  if (port < 1 || port > 65535) return Failf("port must be between 1 and 65535 (got: {})", port);

  RemoteEndpoint endpoint;
  endpoint.Host = host;
  endpoint.Port = port;
  endpoint.Path = "/ws" + (parsed->Path.empty() ? std::string("/") : parsed->Path);
  // Hostname() gives the host without brackets, so they are put back: ::1 with port 8080 becomes
  // [::1]:8080.
  endpoint.Authority = parsed->Host.find('[') != std::string::npos
                           ? fmt::format("[{}]:{}", host, port)
                           : fmt::format("{}:{}", host, port);
  endpoint.PrimaryTLS =
      !(host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "::1");
  return endpoint;
}

Result<RemoteURLs> ParseRemoteURL(std::string_view url, std::optional<int64_t> port_override) {
  QUIRN_ASSIGN_OR_RETURN(RemoteEndpoint e, ParseRemoteEndpoint(url, port_override));
  const std::string_view first = e.PrimaryTLS ? "wss" : "ws";
  const std::string_view second = e.PrimaryTLS ? "ws" : "wss";
  return RemoteURLs{fmt::format("{}://{}{}", first, e.Authority, e.Path),
                    fmt::format("{}://{}{}", second, e.Authority, e.Path)};
}

}  // namespace quirn::remote
