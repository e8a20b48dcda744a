/*
 * Turns Slack Web API operations into HTTP requests and decodes the JSON replies. Posts, thread
 * replies and edits share one path, `call`, which encodes the payload, adds the token and takes
 * `ok` in the reply body as the verdict; the history lookup and the upload build their own
 * requests. The upload makes three requests in a fixed order and stops at the first failure; the
 * middle one goes through a second HTTP client, without the token, to an address that is checked
 * first. The constructor settles the options and the base address facts which that check reads.
 */
#include "pkg/slack/client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <cstdio>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/base/socket.h"

namespace quirn::slack {
namespace {

namespace json = base::json;

// The two parts of a URL that the address checks compare. Both are lowered when parsed, so plain
// == is enough.
struct Address {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets or port
};

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 0x7F can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<Address> ParseAddress(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return Fail("missing scheme");
  Address out{.scheme = Lower(url.substr(0, sep)), .host = {}};
  std::string_view authority = url.substr(sep + 3);
  // The authority ends at the first of / ? #. This cut comes before the search for '@', so an '@'
  // in a path or query is not taken for the end of the user part.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  // A bracketed IPv6 host contains colons itself, so it ends at ']' and not at the first ':' as
  // other hosts do.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("bad host");
    out.host = Lower(authority.substr(1, close - 1));
  } else {
    out.host = Lower(authority.substr(0, authority.find(':')));
  }
  if (out.host.empty()) return Fail("missing host");
  return out;
}

// application/x-www-form-urlencoded, as browsers and Slack decode it.
std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 as an index into kHex. The two bytes of a UTF-8
  // é, C3 and A9, become %C3%A9.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The members that Slack's replies carry, each of the kind it must have;
// a member of another kind is an error, as a strict decoder would say.
Result<json::Json> ParseObject(std::string_view body) {
  // Text that is not JSON, such as an HTML error page, fails here; valid JSON that is not an
  // object, such as a list, fails in the next check.
  Result<json::Json> parsed = json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into a reply object", parsed->type_name()));
  }
  return parsed;
}

// A missing or null member is no error and leaves `out` as it was, so the caller's default stands:
// a reply without "ok" counts as failed. `out` is also untouched when the kind is wrong.
Status ReadBool(const json::Json& object, std::string_view key, bool& out) {
  const json::Json* v = json::Find(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_boolean()) return Failf("json: cannot unmarshal {} into field {} of type bool",
                                     v->type_name(), key);
  out = v->get<bool>();
  return Ok();
}

// Same rules as ReadBool: missing or null keeps the caller's value, any other kind than a string
// is an error.
Status ReadString(const json::Json& object, std::string_view key, std::string& out) {
  const json::Json* v = json::Find(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Failf("json: cannot unmarshal {} into field {} of type string",
                                    v->type_name(), key);
  out = v->get<std::string>();
  return Ok();
}

Result<SlackResponse> DecodeResponse(std::string_view body) {
  QUIRN_ASSIGN_OR_RETURN(json::Json object, ParseObject(body));
  SlackResponse r;
  QUIRN_RETURN_IF_ERROR(ReadBool(object, "ok", r.OK));
  QUIRN_RETURN_IF_ERROR(ReadString(object, "error", r.Error));
  QUIRN_RETURN_IF_ERROR(ReadString(object, "ts", r.TS));
  QUIRN_RETURN_IF_ERROR(ReadString(object, "channel", r.Channel));
  return r;
}

// The reply to the first upload step: where the content goes, and the ID that the completion must
// name.
struct UploadURLResponse {
  bool OK = false;
  std::string Error;
  std::string UploadURL;
  std::string FileID;
};

Result<UploadURLResponse> DecodeUploadURL(std::string_view body) {
  QUIRN_ASSIGN_OR_RETURN(json::Json object, ParseObject(body));
  UploadURLResponse r;
  QUIRN_RETURN_IF_ERROR(ReadBool(object, "ok", r.OK));
  QUIRN_RETURN_IF_ERROR(ReadString(object, "error", r.Error));
  QUIRN_RETURN_IF_ERROR(ReadString(object, "upload_url", r.UploadURL));
  QUIRN_RETURN_IF_ERROR(ReadString(object, "file_id", r.FileID));
  return r;
}

// The reply to the last upload step. Messages comes from response_metadata and serves only to
// explain a failure.
struct CompleteResponse {
  bool OK = false;
  std::string Error;
  std::vector<std::string> Messages;
};

Result<CompleteResponse> DecodeComplete(std::string_view body) {
  QUIRN_ASSIGN_OR_RETURN(json::Json object, ParseObject(body));
  CompleteResponse r;
  QUIRN_RETURN_IF_ERROR(ReadBool(object, "ok", r.OK));
  QUIRN_RETURN_IF_ERROR(ReadString(object, "error", r.Error));
  // Both levels are optional and may be null, which leaves Messages empty. When present they must
  // be an object and a list of strings; one element of another kind fails the whole reply.
  const json::Json* meta = json::Find(object, "response_metadata");
  if (meta != nullptr && !meta->is_null()) {
    if (!meta->is_object()) return Fail("json: cannot unmarshal response_metadata");
    const json::Json* messages = json::Find(*meta, "messages");
    if (messages != nullptr && !messages->is_null()) {
      if (!messages->is_array()) return Fail("json: cannot unmarshal response_metadata.messages");
      for (const json::Json& m : *messages) {
        if (!m.is_string()) return Fail("json: cannot unmarshal response_metadata.messages");
        r.Messages.push_back(m.get<std::string>());
      }
    }
  }
  return r;
}

// A query value: unreserved characters as they are, the rest %XX.
std::string QueryEscape(std::string_view text) {
  // Differs from FormEscape in the space, which becomes %20 here and '+' there.
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

json::OrderedJson WithBlocks(json::OrderedJson payload, const std::vector<Block>& blocks) {
  // No member at all for no blocks: Slack rejects an empty list.
  if (!blocks.empty()) payload["blocks"] = blocks;
  return payload;
}

}  // namespace

// Scheme and host alone decide; port and path are not looked at. The Client constructor does not
// run this check, so a caller that relies on it must call it before building a Client.
Status CheckAPIBase(std::string_view base) {
  Result<Address> address = ParseAddress(base);
  if (!address) return Fail(Wrap(address.error(), fmt::format("invalid address {}", base::Quote(base))));
  if (address->scheme == "https") return Ok();
  if (address->scheme == "http" && base::IsLoopbackHost(address->host)) return Ok();
  return Failf("address {} is neither https nor http to a loopback host", base::Quote(base));
}

// Members are initialised in the order the class declares them, so options_ must stay ahead of the
// two HTTP clients, which read their timeout from it after `options` has been moved away.
Client::Client(ClientOptions options)
    : options_(std::move(options)),
      http_(httpclient::ClientOptions{.Timeout = options_.Timeout}),
      upload_http_(httpclient::ClientOptions{.Timeout = options_.Timeout, .MaxRedirects = 0}) {
  // Request URLs are built as base plus "/api/…", so a trailing slash would double up. An address
  // that does not parse leaves loopback_http_base_ false and base_host_ empty, and then only https
  // upload addresses pass.
  options_.APIBase = TrimSlash(options_.APIBase);
  if (Result<Address> base = ParseAddress(options_.APIBase); base) {
    loopback_http_base_ = base->scheme == "http" && base::IsLoopbackHost(base->host);
    base_host_ = base->host;
  }
}

// Sends one JSON request and returns the reply only when its "ok" is true, so callers need not
// look at OK or Error.
Result<SlackResponse> Client::call(const base::Context& ctx, std::string_view method,
                                   const json::OrderedJson& payload,
                                   std::chrono::nanoseconds limit) const {
  std::string body;
  // Encoding can throw; the catch turns that into a returned error like every other failure here.
  try {
    body = json::Encode(payload);
  } catch (const std::exception& e) {
    return Fail(Wrap(Error(e.what()), "marshal payload"));
  }
  httpclient::Request request{.Method = "POST",
                              .URL = fmt::format("{}/api/{}", options_.APIBase, method),
                              .Body = body,
                              .Timeout = limit};
  request.Headers.Set("Authorization", "Bearer " + options_.Token);
  request.Headers.Set("Content-Type", "application/json; charset=utf-8");
  Result<httpclient::Response> response = http_.Do(ctx, request);
  if (!response) return Fail(Wrap(response.error(), "http request"));
  // Any status goes on: Slack answers errors in the body.
  Result<SlackResponse> decoded = DecodeResponse(response->Body);
  if (!decoded) return Fail(Wrap(decoded.error(), "unmarshal response"));
  if (decoded->OK) return decoded;
  // Slack's error code does not say which block it refused, so the payload is printed. `body`
  // holds only the payload; the token is in a header and must stay out of this output.
  if (decoded->Error == "invalid_blocks") {
    std::fprintf(stderr, "[SLACK_DEBUG] Invalid blocks error. Payload:\n%s\n", body.c_str());
  }
  return Failf("slack api error: {}", decoded->Error);
}

// The ts of a new top-level message is also the ID of the thread under it, hence the same value
// twice. ChannelID is what Slack's reply names, not the configured channel.
Result<PostedMessage> Client::PostMessage(const base::Context& ctx, const std::string& text,
                                          const std::vector<Block>& blocks) const {
  json::OrderedJson payload = {{"channel", options_.Channel}, {"text", text}};
  QUIRN_ASSIGN_OR_RETURN(
      SlackResponse r,
      call(ctx, "chat.postMessage", WithBlocks(std::move(payload), blocks), options_.PostTimeout));
  return PostedMessage{.ThreadTS = r.TS, .MessageTS = r.TS, .ChannelID = r.Channel};
}

Result<std::optional<PostedMessage>> Client::FindPostedMessage(const base::Context& ctx,
                                                               const std::string& text,
                                                               base::Time oldest) const {
  // Slack writes a time as seconds, a dot and six digits of microseconds: 1700000000000042 becomes
  // 1700000000.000042. Without the zero padding it would read .42, a different time.
  const int64_t micros = base::UnixMicros(oldest);
  httpclient::Request request{
      .Method = "GET",
      .URL = fmt::format("{}/api/conversations.history?channel={}&oldest={}.{:06}&limit=200",
                         options_.APIBase, QueryEscape(options_.Channel), micros / 1000000,
                         micros % 1000000)};
  request.Headers.Set("Authorization", "Bearer " + options_.Token);
  Result<httpclient::Response> response = http_.Do(ctx, request);
  if (!response) return Fail(Wrap(response.error(), "http request"));
  Result<json::Json> object = ParseObject(response->Body);
  if (!object) return Fail(Wrap(object.error(), "unmarshal response"));
  // Unlike in `call`, the members are read leniently here: a missing list of messages means
  // nothing was found, and odd elements are skipped.
  if (!json::GetBool(*object, "ok")) {
    return Failf("slack api error: {}", json::GetString(*object, "error"));
  }
  const json::Json* messages = json::Find(*object, "messages");
  if (messages == nullptr || !messages->is_array()) return std::optional<PostedMessage>();
  // Newest first, as Slack lists them; a reply in a thread is no header.
  for (const json::Json& m : *messages) {
    if (!m.is_object() || json::GetString(m, "text") != text) continue;
    const std::string ts = json::GetString(m, "ts");
    const std::string thread_ts = json::GetString(m, "thread_ts");
    // A message that has replies carries its own ts as thread_ts and is accepted; a reply carries
    // its parent's. With ts 5.2 and thread_ts 5.1 the entry is skipped.
    if (ts.empty() || (!thread_ts.empty() && thread_ts != ts)) continue;
    return std::optional<PostedMessage>(
        PostedMessage{.ThreadTS = ts, .MessageTS = ts, .ChannelID = options_.Channel});
  }
  return std::optional<PostedMessage>();
}

// `thread_ts` is the ThreadTS of a posted message. No limit is passed, so the client's own timeout
// applies, not PostTimeout.
Result<std::string> Client::PostReply(const base::Context& ctx, const std::string& thread_ts,
                                      const std::string& text,
                                      const std::vector<Block>& blocks) const {
  json::OrderedJson payload = {
      {"channel", options_.Channel}, {"thread_ts", thread_ts}, {"text", text}};
  QUIRN_ASSIGN_OR_RETURN(SlackResponse r,
                         call(ctx, "chat.postMessage", WithBlocks(std::move(payload), blocks)));
  return r.TS;
}

Status Client::EditMessage(const base::Context& ctx, const std::string& channel_id,
                           const std::string& ts, const std::string& text,
                           const std::vector<Block>& blocks) const {
  // With empty `blocks` the update carries no "blocks" member, only the new text.
  json::OrderedJson payload = {{"channel", channel_id}, {"ts", ts}, {"text", text}};
  QUIRN_ASSIGN_OR_RETURN(SlackResponse r,
                         call(ctx, "chat.update", WithBlocks(std::move(payload), blocks)));
  (void)r;
  return Ok();
}

// Accepts any https address. Plain http passes only when the API base is itself http on a loopback
// host and the upload names that same host; ports are not compared, so a local server may take
// uploads on another one. An address that does not parse is refused.
Status Client::checkUploadAddress(std::string_view address) const {
  Result<Address> parsed = ParseAddress(address);
  bool allowed = false;
  if (parsed) {
    allowed = parsed->scheme == "https" ||
              (loopback_http_base_ && parsed->scheme == "http" && parsed->host == base_host_);
  }
  if (allowed) return Ok();
  return Failf("upload content: refusing upload address {}", base::Quote(address));
}

Result<std::string> Client::UploadFileToThread(const base::Context& ctx,
                                               const std::string& channel_id,
                                               const std::string& thread_ts,
                                               const std::string& filename,
                                               const std::string& content,
                                               const std::string& title,
                                               const std::string& initial_comment) const {
  // 1. The upload address.
  httpclient::Request ask{
      .Method = "POST",
      .URL = options_.APIBase + "/api/files.getUploadURLExternal",
      .Body = fmt::format("filename={}&length={}", FormEscape(filename), content.size())};
  // `length` above is content.size(), a count of bytes and not of characters; step 2 sends those
  // same bytes.
  ask.Headers.Set("Authorization", "Bearer " + options_.Token);
  ask.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
  Result<httpclient::Response> asked = http_.Do(ctx, ask);
  if (!asked) return Fail(Wrap(asked.error(), "get upload URL"));
  Result<UploadURLResponse> upload = DecodeUploadURL(asked->Body);
  if (!upload) return Fail(Wrap(upload.error(), "decode upload URL response"));
  if (!upload->OK) return Failf("get upload URL failed: {}", upload->Error);

  // 2. The content, to the address Slack chose, without the token.
  QUIRN_RETURN_IF_ERROR(checkUploadAddress(upload->UploadURL));
  httpclient::Request put{.Method = "POST", .URL = upload->UploadURL, .Body = content};
  put.Headers.Set("Content-Type", "text/plain");
  Result<httpclient::Response> sent = upload_http_.Do(ctx, put);
  if (!sent) return Fail(Wrap(sent.error(), "upload content"));
  // Here the HTTP status is the verdict, since this reply is not decoded. Anything but 200 ends
  // the upload before the completion, so the file is never shared into the thread.
  if (sent->StatusCode != 200) return Failf("upload content failed: HTTP {}", sent->StatusCode);

  // 3. The completion, which shares the file into the thread.
  json::OrderedJson payload = {
      {"files", json::OrderedJson::array({{{"id", upload->FileID}, {"title", title}}})},
      {"channel_id", channel_id},
      {"thread_ts", thread_ts},
      {"initial_comment", initial_comment}};
  std::string body;
  try {
    body = json::Encode(payload);
  } catch (const std::exception& e) {
    return Fail(Wrap(Error(e.what()), "marshal complete payload"));
  }
  httpclient::Request complete{
      .Method = "POST", .URL = options_.APIBase + "/api/files.completeUploadExternal", .Body = body};
  complete.Headers.Set("Authorization", "Bearer " + options_.Token);
  complete.Headers.Set("Content-Type", "application/json");
  Result<httpclient::Response> completed = http_.Do(ctx, complete);
  if (!completed) return Fail(Wrap(completed.error(), "complete upload"));
  Result<CompleteResponse> done = DecodeComplete(completed->Body);
  if (!done) return Fail(Wrap(done.error(), "decode complete response"));
  if (!done->OK) {
    // Joins Slack's messages with spaces and adds the raw reply, as the error code alone may not
    // tell which member was refused.
    return Failf("complete upload failed: {} (messages: [{}], response: {})", done->Error,
                 fmt::join(done->Messages, " "), completed->Body);
  }
  // The ID given in step 1; the completion's reply is checked for success but not read for an ID.
  return upload->FileID;
}

}  // namespace quirn::slack
