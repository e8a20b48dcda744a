/*
 * Lets the user view, set or clear the name and host that identify an actor, and reports where
 * each part comes from. AddConfigureCommands registers the command and its flags;
 * runConfigureActor loads the user-wide configuration, applies at most one change, saves it and
 * ends in showActorConfig. The report therefore shows the state after the change. It sets
 * configured values beside detected ones and lets a Resolver combine them. The report goes out
 * through UserResult, while confirmations, warnings and hints go through UserMessage.
 */
#include "cmd/configure_actor.h"

#include "cmd/cmd.h"
#include "pkg/log/log.h"
#include "pkg/service/global_config.h"

namespace quirn::cmd {
namespace {

std::string Grey(std::string_view text) { return ui::Colorize(ui::kGrey, text); }
std::string Yellow(std::string_view text) { return ui::Colorize(ui::kYellow, text); }
std::string Cyan(std::string_view text) { return ui::Colorize(ui::kCyan, text); }

// user@host, or the one part that is known; empty when neither is.
std::string Identity(const actor::Info& info) {
  if (!info.Username.empty() && !info.Hostname.empty()) return info.Username + "@" + info.Hostname;
  return info.Username.empty() ? info.Hostname : info.Username;
}

// The flags have a fixed precedence: show, then clear, then the two values. With --show --username
// alice, the name is ignored and nothing is saved.
Status runConfigureActor(const cli::Invocation& inv) {
  auto loaded = service::LoadGlobalConfig();
  if (!loaded) return Fail(Wrap(loaded.error(), "failed to load config"));
  // A missing file is an empty configuration; the first save creates it.
  service::Config config = loaded->value_or(service::Config{});

  if (inv.Bool("show")) return showActorConfig(config);
  if (inv.Bool("clear")) {
    // Only the actor part is reset; the other loaded settings are written back with it.
    config.Actor = service::ActorConfig{};
    if (Status st = service::SaveGlobalConfig(&config); !st) {
      return Fail(Wrap(st.error(), "failed to save config"));
    }
    log::UserMessage("{} Actor configuration cleared. Using auto-detection.\n",
                     ui::Colorize(ui::kGreen, "✓"));
    return showActorConfig(config);
  }
  const std::string username = inv.Text("username");
  const std::string hostname = inv.Text("hostname");
  // An empty value counts as a flag not given, so --username "" just prints the report. Removing a
  // saved value takes --clear, which drops both parts.
  if (username.empty() && hostname.empty()) return showActorConfig(config);
  // Each part replaces its own field only. With "box" saved as the host, --username bob leads to
  // bob@box.
  if (!username.empty()) config.Actor.Username = username;
  if (!hostname.empty()) config.Actor.Hostname = hostname;
  if (Status st = service::SaveGlobalConfig(&config); !st) {
    return Fail(Wrap(st.error(), "failed to save config"));
  }
  log::UserMessage("{} Actor configuration saved.\n\n", ui::Colorize(ui::kGreen, "✓"));
  return showActorConfig(config);
}

}  // namespace

// Works on the configuration it is handed and saves nothing, so a caller has to store a change
// itself.
Status showActorConfig(const service::Config& config, const actor::System& system) {
  const service::ActorConfig& configured = config.Actor;
  const bool none_configured = configured.Username.empty() && configured.Hostname.empty();
  log::UserResult("{} {}\n\n", "📜", ui::BoldText("Actor Configuration"));

  log::UserResult("{}\n", ui::BoldText("Configured:"));
  if (none_configured) {
    log::UserResult("  {}\n", Grey("Not configured (using auto-detection)"));
  } else {
    log::UserResult("  Username: {}\n",
                     configured.Username.empty() ? Grey("(auto-detect)") : configured.Username);
    log::UserResult("  Hostname: {}\n",
                     configured.Hostname.empty() ? Grey("(auto-detect)") : configured.Hostname);
  }

  // Detection runs without the configured values, so a failure is reported even when a configured
  // name covers for it.
  const actor::Info detected = actor::DetectActor(system);
  log::UserResult("\n{}\n", ui::BoldText("Auto-detected:"));
  log::UserResult("  Username: {}\n",
                   detected.Username.empty() ? Yellow("(detection failed)") : detected.Username);
  log::UserResult("  Hostname: {}\n",
                   detected.Hostname.empty() ? Yellow("(detection failed)") : detected.Hostname);

  // Configured parts win and detection fills the gaps: "dave" with no host, on a machine called
  // laptop, gives dave@laptop.
  const actor::Resolver resolver(actor::Info{configured.Username, configured.Hostname}, system);
  const std::string effective = Identity(resolver.Get());
  log::UserResult("\n{}\n", ui::BoldText("Effective (configured + auto-detected):"));
  log::UserResult("  {}\n", effective.empty()
                                 ? Yellow("unknown (both username and hostname detection failed)")
                                 : Cyan(effective));
  log::UserResult("\n");

  // The warning and the hint are messages, not part of the report.
  if (detected.Username.empty()) {
    log::UserMessage("{} Username auto-detection failed. Set explicitly with:\n", Yellow("⚠"));
    log::UserMessage("  {}\n", Grey("quirn configure actor --username <your-username>"));
    log::UserMessage("\n");
  }
  // Independent of the warning above, so both can appear in one run. One configured part is enough
  // to suppress this hint.
  if (none_configured) {
    log::UserMessage("{} To set custom values:\n", Cyan("ℹ"));
    log::UserMessage("  {}\n",
                     Grey("quirn configure actor --username myuser --hostname mymachine"));
    log::UserMessage("\n");
  }
  // If the path cannot be determined, the line is left out and the report still succeeds.
  if (auto path = service::GlobalConfigPath()) {
    log::UserResult("{} Configuration stored in: {}\n", Grey("ℹ"), Grey(*path));
  }
  return Ok();
}

// The flag names must match the strings that runConfigureActor looks up. The defaults, empty text
// and false, are the values it treats as not given.
void AddConfigureCommands(cli::Command& root) {
  cli::Command& configure =
      root.AddCommand({.use = "configure", .short_help = "Configure local Quirn integrations"});
  cli::Command& actor_cmd = configure.AddCommand({
      .use = "actor",
      .short_help = "Configure actor identity (username@hostname)",
      .args = cli::NoArgs(),
      .run = runConfigureActor,
  });
  actor_cmd.Flags().Text("username", 0, "", "Username to use for actor identity");
  actor_cmd.Flags().Text("hostname", 0, "", "Hostname to use for actor identity");
  actor_cmd.Flags().Bool("show", 0, false, "Show current actor configuration");
  actor_cmd.Flags().Bool("clear", 0, false, "Clear actor configuration (use auto-detection)");
}

}  // namespace quirn::cmd
