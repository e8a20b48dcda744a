/*
 * Connects the service layer to the credits account, the product analytics and the Claude clients,
 * and reports the tokens that enrichment used. DefaultLLMServices fills a set of functions with
 * the real implementations; the functions in the llm namespace take such sets as parameters and
 * check for empty entries before they call them. InitializeCreditsClient and
 * RefreshAskClaudeClient put their clients into an AskService, while RecordEnrichmentUsage gets
 * its credits client from a function at the time of the report.
 */
#include "pkg/service/llm_wiring.h"

#include <strings.h>

#include <cstdlib>
#include <utility>

#include "internal/buildinfo/buildinfo.h"
#include "pkg/analytics/analytics.h"
#include "pkg/base/strings.h"
#include "pkg/credits/client.h"
#include "pkg/log/log.h"
#include "pkg/service/llm/cli_claude_client.h"
#include "pkg/service/llm_client_factory.h"
#include "pkg/service/supabase_config.h"

namespace quirn::service {
namespace {

// The URL of a backend that was never configured.
constexpr std::string_view kPlaceholderSupabaseURL = "https://your-project.supabase.co";

// Used when the analytics do not know a command name yet.
constexpr std::string_view kDefaultCLICommand = "ambrel-service";

log::Logger ComponentLog(std::string_view component) {
  return log::Default().With("component", component);
}

bool AnalyticsDisabled() {
  const char* value = std::getenv("QUIRN_ANALYTICS_DISABLED");
  return value != nullptr && ::strcasecmp(value, "1") == 0;
}

// Holds no state of its own: the calls go to the analytics functions of the process, so two of
// these objects see the same settings.
class ProductAnalytics final : public Analytics {
 public:
  Status Init(const AnalyticsSettings& s) override {
    return analytics::Init({.APIKey = s.APIKey,
                            .Host = s.Host,
                            .CLICommand = s.CLICommand,
                            .Version = s.Version,
                            .Timeout = s.Timeout});
  }
  std::string CLICommand() const override { return analytics::Current().CLICommand; }
  std::string Version() const override { return analytics::Current().Version; }
  void SetWorkspacePath(const std::string& path) override { analytics::SetWorkspacePath(path); }
  void Track(const base::Context& ctx, const std::string& event,
             const AnalyticsProperties& properties) override {
    base::json::OrderedJson props = base::json::OrderedJson::object();
    for (const auto& [key, value] : properties) {
      // The two JSON types differ, so each value is written out as text and parsed again.
      props[key] = base::json::OrderedJson::parse(value.dump());
    }
    analytics::Track(ctx, event, props);
  }
};

}  // namespace

std::shared_ptr<Analytics> NewProductAnalytics() { return std::make_shared<ProductAnalytics>(); }

// Leaves ClientFactory as it is and provides only the function that makes one.
// RefreshAskClaudeClient does nothing until the caller has set it.
LLMServices DefaultLLMServices() {
  LLMServices services;
  services.Account.LoadAuth = auth::LoadAuth;
  // Given the saver as well as the loader, so that renewed credentials can be stored;
  // InitializeCreditsClient counts on this when it loads them a second time.
  services.Account.GetAccessToken = [] { return auth::GetAccessToken(auth::LoadAuth, auth::SaveAuth); };
  services.Account.NewClientWithAuth =
      [](const std::string& url, const std::string& anon_key,
         const AuthData& credentials) -> Result<std::shared_ptr<CreditsClient>> {
    QUIRN_ASSIGN_OR_RETURN(std::shared_ptr<credits::Client> client,
                           credits::NewClientWithAuth(url, anon_key, credentials));
    return std::shared_ptr<CreditsClient>(std::move(client));
  };
  services.ProductAnalytics = NewProductAnalytics();
  services.NewClientFactory = [](const Config& config) -> std::shared_ptr<LLMClientFactory> {
    return NewLLMClientFactory(config);
  };
  services.NewCLIClaudeClient =
      [](const std::string& program, const std::string& model,
         std::chrono::nanoseconds timeout) -> std::shared_ptr<ClaudeClient> {
    // Null when the tool is not found, and still null after the conversion to the base type.
    return NewCLIClaudeClient(program, model, timeout);
  };
  return services;
}

// A flow not named here, an empty one included, is counted as exchange enrichment.
std::string ResourceTypeForFlow(std::string_view flow) {
  if (flow == "digest-analysis") return "llm_digest_analysis";
  if (flow == "session-enrichment") return "llm_session_enrichment";
  return "llm_exchange_enrichment";
}

// The total is computed here and not taken from the provider: 1200 prompt and 300 completion
// tokens give 1500.
UsageRecord BuildUsageRecord(const TokenUsage& usage, const std::string& flow) {
  return UsageRecord{.ResourceType = ResourceTypeForFlow(flow),
                     .LLMProvider = usage.Provider,
                     .LLMModel = usage.Model,
                     .PromptTokens = usage.PromptTokens,
                     .CompletionTokens = usage.CompletionTokens,
                     .TotalTokens = usage.PromptTokens + usage.CompletionTokens,
                     .AmbrelFlow = flow,
                     .HeliconeRequestID = usage.HeliconeRequestID,
                     .StartedAt = usage.StartedAt,
                     .CompletedAt = usage.CompletedAt};
}

namespace llm {

// Each step needs the one before it: stored credentials, an access token, the credentials as they
// are after that, the backend's settings, then the client. A failure returns before `ask` is
// touched, so it keeps the credits client it had.
Status InitializeCreditsClient(const AccountServices& account, AskService* ask) {
  if (!account.LoadAuth) return Fail("not authenticated");
  auto auth = account.LoadAuth();
  if (!auth) return Fail(Wrap(auth.error(), "failed to load auth data"));
  // Nobody signed in, and credentials without CloudRefresh, give the same answer.
  if (!*auth || !(*auth)->CloudRefresh) return Fail("not authenticated");
  const std::string token = account.GetAccessToken ? account.GetAccessToken() : "";
  if (token.empty()) return Fail("no access token available");
  // Getting the token may have refreshed and saved the credentials.
  auto reloaded = account.LoadAuth();
  if (!reloaded || !*reloaded) return Fail("failed to reload auth data after refresh");

  const SupabaseConfig supabase = GetSupabaseConfig();
  // The placeholder address counts as not set, since it would otherwise pass for a configured
  // backend.
  if (supabase.URL.empty() || supabase.AnonKey.empty() || supabase.URL == kPlaceholderSupabaseURL) {
    return Fail(
        "supabase configuration not set (set QUIRN_SUPABASE_URL and QUIRN_SUPABASE_ANON_KEY, or "
        "build with QUIRN_SUPABASE_DEFAULT_URL and QUIRN_SUPABASE_DEFAULT_ANON_KEY)");
  }
  if (!account.NewClientWithAuth) return Fail("failed to create credits client: not available");
  // Built from the second load, because the first may hold tokens that have been replaced since.
  auto client = account.NewClientWithAuth(supabase.URL, supabase.AnonKey, **reloaded);
  if (!client) return Fail(Wrap(client.error(), "failed to create credits client"));
  // A null `ask` still gets all the checks above; the client is then dropped and only the status
  // remains.
  if (ask != nullptr) {
    ask->SetCreditsClient(*client);
    ComponentLog("credits").Info("Credits client initialized");
  }
  return Ok();
}

void RefreshAnalytics(Analytics* analytics, const std::string& project_root) {
  if (analytics == nullptr || AnalyticsDisabled()) return;
  // Only the command name and the version are filled in; the other settings keep their defaults. A
  // name or version the analytics already have is kept, so a repeated refresh does not replace it.
  AnalyticsSettings settings;
  settings.CLICommand = analytics->CLICommand();
  if (settings.CLICommand.empty()) settings.CLICommand = kDefaultCLICommand;
  settings.Version = analytics->Version();
  if (settings.Version.empty()) settings.Version = buildinfo::Version();
  // A failure is only logged, and the workspace path below is set all the same.
  if (Status st = analytics->Init(settings); !st) {
    ComponentLog("analytics").Error("Analytics initialisation error", {{"error", st.error()}});
  }
  if (!project_root.empty()) analytics->SetWorkspacePath(project_root);
}

// Prefers the API client and falls back to the command-line tool after any error. Without a key
// the fallback uses the model named in the choice; after another error that model is empty and the
// default takes its place.
void RefreshAskClaudeClient(const LLMServices& services, AskService& ask) {
  if (!services.ClientFactory) return;
  log::Logger logger = ComponentLog("ask");
  ClaudeClientChoice choice =
      services.ClientFactory->NewClaudeClient(kAskClientTimeout, std::string(kDefaultAskModel));
  const bool no_credentials = choice.Err && choice.Err->Is(ErrAnthropicCredentialsNotConfigured);
  if (choice.Err && !no_credentials) {
    logger.Error("Failed to refresh API Claude client", {{"error", *choice.Err}});
  }
  // The factory may hand back plain blanks when it has no key, so the model is trimmed before the
  // test for empty.
  std::string model(base::TrimSpace(choice.Model));
  if (model.empty()) model = kDefaultAskModel;
  std::shared_ptr<ClaudeClient> client = choice.Client;
  if (!client) {
    if (no_credentials) {
      logger.Warn("Anthropic credentials not configured; continuing with CLI client");
    }
    if (services.NewCLIClaudeClient) {
      // A bare name, so the tool is searched for; a name with a slash would be taken as a path.
      client = services.NewCLIClaudeClient("claude", model, kAskClientTimeout);
    }
  }
  // Called even when no client was found: the null then replaces the earlier client, so an
  // outdated one is not kept in use.
  ask.SetClaudeClient(std::move(client), model);
}

// Returns nothing to the caller: failures end in the log or in an event. The token is checked
// before the credits client is asked for, and a call sends at most one event, for the failure or
// for the success.
void RecordEnrichmentUsage(const TokenUsage& usage, const std::string& flow,
                           const AccountServices& account,
                           const std::function<std::shared_ptr<CreditsClient>()>& credits,
                           Analytics* analytics) {
  // Starts from the background context, so the report does not end with the request that used the
  // tokens. One deadline covers both the deduction and the event after it. The return paths below
  // each call cancel themselves, and a new one must do so too.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUsageReportDeadline);
  const std::string resource_type = ResourceTypeForFlow(flow);
  const std::string token = account.GetAccessToken ? account.GetAccessToken() : "";
  if (token.empty()) {
    log::Warn("Cannot record enrichment usage: not authenticated");
    cancel();
    return;
  }
  // Without a credits client the usage is dropped with no log line and no event.
  std::shared_ptr<CreditsClient> client = credits ? credits() : nullptr;
  if (!client) {
    cancel();
    return;
  }
  const UsageRecord record = BuildUsageRecord(usage, flow);
  const int64_t tokens = usage.PromptTokens + usage.CompletionTokens;
  if (Status st = client->RecordUsageAndDeduct(ctx, token, record); !st) {
    log::Error("Failed to record enrichment usage",
               {{"error", st.error()}, {"model", usage.Model}, {"flow", flow}});
    if (analytics != nullptr) {
      analytics->Track(ctx, "credits_recording_failed",
                       {{"error", st.error().message()},
                        {"helicone_id", usage.HeliconeRequestID},
                        {"resource_type", resource_type},
                        {"model", usage.Model},
                        {"tokens", tokens}});
    }
    cancel();
    return;
  }
  // Reached only after the deduction succeeded, and skipped without analytics; the log line below
  // is written either way.
  if (analytics != nullptr) {
    analytics->Track(ctx, "credits_recorded",
                     {{"resource_type", resource_type},
                      {"model", usage.Model},
                      {"flow", flow},
                      {"prompt_tokens", usage.PromptTokens},
                      {"completion_tokens", usage.CompletionTokens},
                      {"helicone_id", usage.HeliconeRequestID}});
  }
  log::Debug("Enrichment usage recorded", {{"resource_type", resource_type},
                                           {"model", usage.Model},
                                           {"flow", flow},
                                           {"tokens", tokens}});
  cancel();
}

}  // namespace llm
}  // namespace quirn::service
