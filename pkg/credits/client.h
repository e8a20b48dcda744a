// The credits client: the hosted backend's remote procedures for the
// signed-in user's balance and usage, called as PostgREST procedures
// (POST <backend>/rest/v1/rpc/<procedure>, the named parameters as one JSON
// object) with the backend's anonymous key and the user's access token.
// Only RecordUsageAndDeduct has a caller in the daemon; the rest fix the
// procedures' contracts. Log records carry replies and models, never the
// key or a token.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/auth/auth.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/credits/usage.h"
#include "pkg/httpclient/client.h"

namespace quirn::credits {

struct Balance {
  double BalanceUSD = 0;
  double LifetimeSpentUSD = 0;
  double LifetimePurchasedUSD = 0;
  double MonthlySpentUSD = 0;
};

struct BalanceCheck {
  bool Sufficient = false;
  double BalanceUSD = 0;
};

class Client final : public UsageRecorder {
 public:
  // Use NewClientWithAuth.
  Client(std::string backend_url, std::string anon_key, std::string session_token);

  // Sends exactly the record's resource type, provider, model, prompt and
  // completion tokens, proxy request id and both times; succeeds only when
  // the reply says so with a numeric charge and new balance.
  Status RecordUsageAndDeduct(const base::Context& ctx, const std::string& access_token,
                              const UsageRecord& record) override;
  Result<double> GetBalance(const base::Context& ctx, const std::string& access_token);
  Result<Balance> GetBalanceDetails(const base::Context& ctx, const std::string& access_token);
  // A limit of 0 or less asks for 20.
  Result<std::vector<UsageRecord>> GetUsageHistory(const base::Context& ctx,
                                                   const std::string& access_token, int64_t limit);
  // Sufficient when `required_usd` is at most the balance.
  Result<BalanceCheck> CheckSufficientBalance(const base::Context& ctx,
                                              const std::string& access_token, double required_usd);

 private:
  // One procedure call; the reply's text whatever its status, empty when
  // none came. No body for a procedure without parameters.
  std::string rpc(const base::Context& ctx, const std::string& access_token,
                  const std::string& procedure, const base::json::OrderedJson* params);
  // Replaces the session token with a non-empty `access_token` and returns
  // the token a request carries.
  std::string sessionToken(const std::string& access_token);

  const std::string url_;
  const std::string anon_key_;
  std::mutex mu_;  // guards token_
  std::string token_{};
  httpclient::Client http_;
};

// "not authenticated" without credentials or without an access record;
// "failed to create Supabase client: url and key are required" when either
// is empty. The session token is the stored access token.
Result<std::shared_ptr<Client>> NewClientWithAuth(const std::string& backend_url,
                                                  const std::string& anon_key,
                                                  const std::optional<auth::AuthData>& credentials);

namespace internal {
// A member as text, an integer (a number cut toward zero) or a number;
// empty or 0 when absent or of another type.
std::string getStringField(const base::json::Json& object, std::string_view key);
int64_t getIntField(const base::json::Json& object, std::string_view key);
double getFloatField(const base::json::Json& object, std::string_view key);
}  // namespace internal

}  // namespace quirn::credits
