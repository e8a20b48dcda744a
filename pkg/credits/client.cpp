/*
 * Talks to Supabase stored procedures that record model usage, deduct its cost and report balances
 * and history. Each public call goes through one helper that posts to the procedure and returns
 * the reply text, with empty text standing for no response. The text is then decoded to an object,
 * its "success" member is checked, and only after that are the figures read. The session token is
 * shared state behind a mutex: a caller may pass a fresh one, which later calls then reuse.
 * Figures that matter for billing are read strictly, history entries leniently.
 */
#include "pkg/credits/client.h"

#include <cmath>
#include <utility>

#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/log/log.h"

namespace quirn::credits {
namespace {

using base::json::Json;
using base::json::OrderedJson;

log::Logger CreditsLog() { return log::Default().With("component", "credits"); }

// Null means that the key is absent or that the value is not an object. The pointer refers into
// the given object, so it must not outlive it or be kept across a change to it.
const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Only the JSON value true counts. The text "true", the number 1 or a missing member all read as
// failure, so an unexpected reply is never taken for a completed charge.
bool SuccessIsTrue(const Json& reply) {
  const Json* success = Member(reply, "success");
  return success != nullptr && success->is_boolean() && success->get<bool>();
}

// The reply's text member `key`; `fallback` when absent or not text.
std::string TextOr(const Json& reply, std::string_view key, std::string fallback) {
  const Json* value = Member(reply, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

// The strict reader: a missing member or one that is not a number, such as "12.5" in quotes, is an
// error naming the key, so that a balance is not mistaken for zero.
Result<double> Number(const Json& reply, std::string_view key) {
  const Json* value = Member(reply, key);
  if (value == nullptr || !value->is_number()) {
    return Failf("invalid response format: missing or invalid {}", key);
  }
  return value->get<double>();
}

// The reply as an object; null reads as an empty one.
Result<Json> DecodeReply(const std::string& text) {
  QUIRN_ASSIGN_OR_RETURN(Json reply, base::json::Parse(text));
  // The empty object has no "success" member, so the callers go on to report a failed procedure
  // and not a parse error.
  if (reply.is_null()) return Json::object();
  // Valid JSON of another kind, such as a list, is refused here; the message then reads "cannot
  // unmarshal array into an object".
  if (!reply.is_object()) {
    return Failf("cannot unmarshal {} into an object", reply.type_name());
  }
  return reply;
}

// Absent, non-text and unparsable values all give the zero time, so one bad date does not cost the
// caller the whole record.
base::Time TimeField(const Json& object, std::string_view key) {
  const Json* value = Member(object, key);
  if (value == nullptr || !value->is_string()) return base::kZeroTime;
  auto t = base::ParseRFC3339(value->get<std::string>());
  return t ? *t : base::kZeroTime;
}

}  // namespace

// Members appear in the order they are assigned, which the ordered type preserves. The first eight
// are written even when blank or zero, while the texts and times after them are left out when
// unset, so a reader can tell an unset one by its absence.
OrderedJson ToJson(const UsageRecord& r) {
  OrderedJson j = OrderedJson::object();
  j["resource_type"] = r.ResourceType;
  j["llm_provider"] = r.LLMProvider;
  j["llm_model"] = r.LLMModel;
  j["prompt_tokens"] = r.PromptTokens;
  j["completion_tokens"] = r.CompletionTokens;
  j["total_tokens"] = r.TotalTokens;
  j["total_cost_usd"] = r.TotalCostUSD;
  j["ambrel_flow"] = r.AmbrelFlow;
  // Holds pointers into the record to avoid copying the texts; they are used only within this
  // call, while the record is alive.
  const std::pair<const char*, const std::string*> texts[] = {
      {"project_root_hash", &r.ProjectRootHash},
      {"episode_id", &r.EpisodeID},
      {"exchange_id", &r.ExchangeID},
      {"helicone_request_id", &r.HeliconeRequestID}};
  for (const auto& [key, value] : texts) {
    if (!value->empty()) j[key] = *value;
  }
  const std::pair<const char*, base::Time> times[] = {
      {"started_at", r.StartedAt}, {"completed_at", r.CompletedAt}, {"created_at", r.CreatedAt}};
  for (const auto& [key, value] : times) {
    if (!base::IsZero(value)) j[key] = base::json::EncodeTime(value);
  }
  return j;
}

namespace internal {

std::string getStringField(const Json& object, std::string_view key) {
  return TextOr(object, key, "");
}

// Lenient counterpart of Number for whole numbers: anything that is missing, not a number or too
// large as a fraction reads as 0.
int64_t getIntField(const Json& object, std::string_view key) {
  const Json* value = Member(object, key);
  if (value == nullptr || !value->is_number()) return 0;
  // Integers skip the detour through double, which cannot hold all whole numbers above 2^53
  // exactly.
  if (value->is_number_integer()) return value->get<int64_t>();
  const double d = value->get<double>();
  // Converting a double that does not fit int64_t is undefined in C++, so such values, infinities
  // and NaN end here. What remains is cut, not rounded: 12.9 gives 12 and -12.9 gives -12.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
  return static_cast<int64_t>(d);  // toward zero
}

double getFloatField(const Json& object, std::string_view key) {
  const Json* value = Member(object, key);
  return value != nullptr && value->is_number() ? value->get<double>() : 0;
}

}  // namespace internal

Client::Client(std::string backend_url, std::string anon_key, std::string session_token)
    : url_(std::move(backend_url)),
      anon_key_(std::move(anon_key)),
      token_(std::move(session_token)) {}

// Signing in is checked before the configuration, so a user without cloud access is told so even
// when the URL or key is empty too. The token is copied at this moment; a later one reaches the
// client through the access_token argument of its calls.
Result<std::shared_ptr<Client>> NewClientWithAuth(
    const std::string& backend_url, const std::string& anon_key,
    const std::optional<auth::AuthData>& credentials) {
  if (!credentials || !credentials->CloudAccess) return Fail("not authenticated");
  if (backend_url.empty() || anon_key.empty()) {
    return Fail("failed to create Supabase client: url and key are required");
  }
  return std::make_shared<Client>(backend_url, anon_key, credentials->CloudAccess->Token);
}

// A non-empty argument replaces the stored token for later calls as well, while an empty one means
// to use the last known. Update and read happen under one lock, and a copy is returned, so another
// thread's token cannot change the text while a request is being built.
std::string Client::sessionToken(const std::string& access_token) {
  std::lock_guard lock(mu_);
  if (!access_token.empty()) token_ = access_token;
  return token_;
}

// Returns the reply body as text without looking at the HTTP status, so an error reply from the
// server reaches the caller's decoding and "success" check like any other. A failed transfer and
// an empty body both come back as empty text.
std::string Client::rpc(const base::Context& ctx, const std::string& access_token,
                        const std::string& procedure, const OrderedJson* params) {
  // The token is fetched once, before the request, so the mutex is not held while waiting for the
  // network.
  const std::string token = sessionToken(access_token);
  // All trailing slashes are dropped from a view of the URL, so a base configured as "host",
  // "host/" or "host//" leads to the same path; url_ itself is unchanged.
  std::string_view base = url_;
  while (base.ends_with('/')) base.remove_suffix(1);
  httpclient::Request request{.Method = "POST",
                              .URL = std::string(base) + "/rest/v1/rpc/" + procedure};
  // Procedures without parameters pass null, and the request then keeps its default body.
  if (params != nullptr) request.Body = base::json::Encode(*params);
  request.Headers.Set("Content-Type", "application/json");
  // PostgREST, which serves this path, uses this header to choose the database schema for a POST.
  request.Headers.Set("Content-Profile", "public");
  // Two credentials are sent: the key identifies the project to Supabase, and the bearer token
  // below identifies the signed-in user.
  request.Headers.Set("apikey", anon_key_);
  request.Headers.Set("Authorization", "Bearer " + token);
  auto response = http_.Do(ctx, request);
  if (!response) {
    // The error names the URL and the cause, never a header.
    CreditsLog().Debug("Credits procedure call failed",
                       {{"procedure", procedure}, {"error", response.error()}});
    return "";
  }
  return std::move(response->Body);
}

// The total tokens, cost, flow and the project, episode and exchange ids of the record are not
// sent. The amount charged is taken from the reply, so the record's own cost plays no part in it.
Status Client::RecordUsageAndDeduct(const base::Context& ctx, const std::string& access_token,
                                    const UsageRecord& record) {
  log::Logger logger = CreditsLog();
  logger.Debug("Recording usage and deducting balance",
               {{"model", record.LLMModel},
                {"promptTokens", record.PromptTokens},
                {"completionTokens", record.CompletionTokens}});
  OrderedJson params = OrderedJson::object();
  params["p_resource_type"] = record.ResourceType;
  params["p_llm_provider"] = record.LLMProvider;
  params["p_llm_model"] = record.LLMModel;
  params["p_prompt_tokens"] = record.PromptTokens;
  params["p_completion_tokens"] = record.CompletionTokens;
  params["p_helicone_request_id"] = record.HeliconeRequestID;
  // Both times are sent even when unset, unlike in ToJson, which drops a zero time.
  params["p_started_at"] = base::json::EncodeTime(record.StartedAt);
  params["p_completed_at"] = base::json::EncodeTime(record.CompletedAt);
  const std::string text = rpc(ctx, access_token, "record_usage_and_deduct", &params);
  if (text.empty()) return Fail("no response from stored procedure");
  auto reply = DecodeReply(text);
  if (!reply) {
    logger.Error("Failed to parse RPC response",
                 {{"error", reply.error()}, {"response", text}, {"model", record.LLMModel}});
    return Fail(Wrap(reply.error(), "failed to parse response"));
  }
  logger.Debug("RecordUsageAndDeduct RPC response", {{"response", text}});
  if (SuccessIsTrue(*reply)) {
    // A reply marked as successful must still carry both figures. If either is missing the caller
    // gets an error although the procedure reported success, so an error from this method does not
    // prove that nothing was recorded.
    auto balance = Number(*reply, "new_balance");
    if (!balance) {
      logger.Error("Invalid new_balance in response", {{"response", text}});
      return Fail(balance.error());
    }
    auto charged = Number(*reply, "amount_charged");
    if (!charged) {
      logger.Error("Invalid amount_charged in response", {{"response", text}});
      return Fail(charged.error());
    }
    logger.Info("Usage recorded and balance deducted",
                {{"model", record.LLMModel}, {"charged", *charged}, {"newBalance", *balance}});
    return Ok();
  }
  // The fallbacks keep the message readable when the reply gives no reason: an empty object yields
  // "failed to record usage (unknown_error): unknown error occurred".
  const std::string code = TextOr(*reply, "error", "unknown_error");
  const std::string message = TextOr(*reply, "message", "unknown error occurred");
  logger.Error(
      "Usage recording failed",
      {{"error_code", code}, {"message", message}, {"model", record.LLMModel}, {"response", text}});
  return Failf("failed to record usage ({}): {}", code, message);
}

// Calls the same procedure as GetBalanceDetails but requires just "balance_usd", so it still works
// when the lifetime or monthly figures are absent.
Result<double> Client::GetBalance(const base::Context& ctx, const std::string& access_token) {
  log::Logger logger = CreditsLog();
  logger.Debug("Fetching account balance via get_balance_details RPC");
  const std::string text = rpc(ctx, access_token, "get_balance_details", nullptr);
  if (text.empty()) return Fail("no response from stored procedure");
  auto reply = DecodeReply(text);
  if (!reply) {
    logger.Error("Failed to parse RPC response", {{"error", reply.error()}, {"response", text}});
    return Fail(Wrap(reply.error(), "failed to parse response"));
  }
  if (!SuccessIsTrue(*reply)) {
    // Without a message in the reply, the text after the colon is empty.
    return Failf("failed to get balance: {}", TextOr(*reply, "message", ""));
  }
  QUIRN_ASSIGN_OR_RETURN(double balance, Number(*reply, "balance_usd"));
  logger.Debug("Account balance retrieved", {{"balance", balance}});
  return balance;
}

Result<Balance> Client::GetBalanceDetails(const base::Context& ctx,
                                          const std::string& access_token) {
  log::Logger logger = CreditsLog();
  logger.Debug("Fetching detailed balance via get_balance_details RPC");
  const std::string text = rpc(ctx, access_token, "get_balance_details", nullptr);
  if (text.empty()) return Fail("no response from stored procedure");
  auto reply = DecodeReply(text);
  if (!reply) {
    logger.Error("Failed to parse RPC response", {{"error", reply.error()}, {"response", text}});
    return Fail(Wrap(reply.error(), "failed to parse response"));
  }
  if (!SuccessIsTrue(*reply)) {
    return Failf("failed to get balance details: {}", TextOr(*reply, "message", ""));
  }
  Balance b;
  // The four figures are required, and the first one missing returns its error at once. A caller
  // thus gets a complete balance or none, never one with unread figures left at their defaults.
  QUIRN_ASSIGN_OR_RETURN(b.BalanceUSD, Number(*reply, "balance_usd"));
  QUIRN_ASSIGN_OR_RETURN(b.LifetimeSpentUSD, Number(*reply, "lifetime_spent_usd"));
  QUIRN_ASSIGN_OR_RETURN(b.LifetimePurchasedUSD, Number(*reply, "lifetime_purchased_usd"));
  QUIRN_ASSIGN_OR_RETURN(b.MonthlySpentUSD, Number(*reply, "monthly_spent_usd"));
  logger.Debug("Balance details retrieved", {{"balance", b.BalanceUSD},
                                             {"lifetime_spent", b.LifetimeSpentUSD},
                                             {"monthly_spent", b.MonthlySpentUSD}});
  return b;
}

Result<std::vector<UsageRecord>> Client::GetUsageHistory(const base::Context& ctx,
                                                         const std::string& access_token,
                                                         int64_t limit) {
  log::Logger logger = CreditsLog();
  // Zero and negative limits ask for 20 records; a positive one is sent as given, with no upper
  // bound applied here.
  if (limit <= 0) limit = 20;
  logger.Debug("Fetching usage history via get_usage_history RPC", {{"limit", limit}});
  const OrderedJson params = {{"p_limit", limit}};
  const std::string text = rpc(ctx, access_token, "get_usage_history", &params);
  if (text.empty()) return Fail("no response from stored procedure");
  auto reply = DecodeReply(text);
  if (!reply) {
    logger.Error("Failed to parse RPC response", {{"error", reply.error()}, {"response", text}});
    return Fail(Wrap(reply.error(), "failed to parse response"));
  }
  if (!SuccessIsTrue(*reply)) {
    return Failf("failed to get usage history: {}", TextOr(*reply, "message", ""));
  }
  std::vector<UsageRecord> records;
  const Json* list = Member(*reply, "records");
  // A successful reply without a list of records counts as an empty history, not as an error.
  if (list == nullptr || !list->is_array()) return records;
  for (const Json& item : *list) {
    // Entries that are not objects are dropped, so the result can be shorter than the list. Within
    // an entry, missing members become empty text, 0 or the zero time.
    if (!item.is_object()) continue;
    UsageRecord r;
    r.ResourceType = internal::getStringField(item, "resource_type");
    r.LLMProvider = internal::getStringField(item, "llm_provider");
    r.LLMModel = internal::getStringField(item, "llm_model");
    r.PromptTokens = internal::getIntField(item, "prompt_tokens");
    r.CompletionTokens = internal::getIntField(item, "completion_tokens");
    r.TotalTokens = internal::getIntField(item, "total_tokens");
    r.TotalCostUSD = internal::getFloatField(item, "total_cost_usd");
    r.AmbrelFlow = internal::getStringField(item, "ambrel_flow");
    r.EpisodeID = internal::getStringField(item, "episode_id");
    r.ExchangeID = internal::getStringField(item, "exchange_id");
    // The start time, project hash and Helicone request id are not read from the reply, so they
    // keep their defaults in the returned records.
    r.CompletedAt = TimeField(item, "completed_at");
    r.CreatedAt = TimeField(item, "created_at");
    records.push_back(std::move(r));
  }
  logger.Debug("Usage history retrieved", {{"count", static_cast<int64_t>(records.size())}});
  return records;
}

// Looks up the balance and compares it, but reserves nothing: the balance may have changed by the
// time usage is recorded. A failed lookup is returned as an error, not as an insufficient balance.
Result<BalanceCheck> Client::CheckSufficientBalance(const base::Context& ctx,
                                                    const std::string& access_token,
                                                    double required_usd) {
  QUIRN_ASSIGN_OR_RETURN(double balance, GetBalance(ctx, access_token));
  // A balance equal to the required amount is enough: 5.00 covers 5.00, while 4.99 does not.
  return BalanceCheck{.Sufficient = required_usd <= balance, .BalanceUSD = balance};
}

}  // namespace quirn::credits
