/*
 * Turns the settings record into indented JSON text and back, and loads and saves it at a fixed
 * path under the project root. Saving runs each section through its own encoder, and most of these
 * leave out zero, empty or false values. Loading parses the text once and hands Reader views of
 * that one tree to the matching decoders, which overwrite just the fields the text sets. The first
 * type mismatch ends the decoding with an error that names the full key path. The two directions
 * share nothing but the key spellings, so a new setting needs the same key in its encoder and its
 * decoder.
 */
#include "pkg/service/config.h"

#include <sys/stat.h>

#include <limits>
#include <utility>

#include "pkg/base/files.h"
#include "pkg/base/json.h"

namespace quirn::service {
namespace {

using base::json::Json;
using base::json::OrderedJson;

// Settings files may hold credentials: owner read and write only.
constexpr mode_t kConfigFileMode = 0600;

// ---- Encoding -------------------------------------------------------------

void PutString(OrderedJson& object, const char* key, const std::string& value) {
  // An empty value writes no key, so on the next load the field keeps what a freshly built record
  // holds.
  if (!value.empty()) object[key] = value;
}

// Zero counts as unset here. A number for which zero must stay distinct from absent needs an
// optional field instead, as the remote port has.
void PutInt(OrderedJson& object, const char* key, int64_t value) {
  if (value != 0) object[key] = value;
}

// False and absent look the same in the file. Use this for switches where that difference carries
// no meaning, and PutOptionalBool where it does.
void PutBool(OrderedJson& object, const char* key, bool value) {
  if (value) object[key] = true;
}

// Keeps three states apart: no value writes no key, while an explicit false is written as false
// and comes back as a set value.
void PutOptionalBool(OrderedJson& object, const char* key, const std::optional<bool>& value) {
  if (value.has_value()) object[key] = *value;
}

void PutStrings(OrderedJson& object, const char* key, const std::vector<std::string>& values) {
  if (!values.empty()) object[key] = values;
}

// With both names empty this gives an empty object, which EncodeConfig still writes under its key.
OrderedJson EncodeActor(const ActorConfig& actor) {
  OrderedJson out = OrderedJson::object();
  PutString(out, "username", actor.Username);
  PutString(out, "hostname", actor.Hostname);
  return out;
}

OrderedJson EncodeRemote(const RemoteConfig& remote) {
  OrderedJson out = OrderedJson::object();
  // Written even when false, unlike the other plain switches, so the file shows the state of
  // remote sync in every case.
  out["enabled"] = remote.Enabled;
  PutString(out, "url", remote.URL);
  // Tested for presence and not for zero, so a port explicitly set to 0 is still written.
  if (remote.Port.has_value()) out["port"] = *remote.Port;
  if (remote.AllowInsecureFallback) out["allowInsecureFallback"] = true;
  return out;
}

OrderedJson EncodeRename(const RenameConfig& rename) {
  OrderedJson out = OrderedJson::object();
  PutInt(out, "pendingCreateTTLMillis", rename.PendingCreateTTLMillis);
  PutInt(out, "pendingDeleteTTLMillis", rename.PendingDeleteTTLMillis);
  return out;
}

OrderedJson EncodeCorrelation(const CorrelationConfig& correlation) {
  OrderedJson out = OrderedJson::object();
  PutInt(out, "relabelWindowMillis", correlation.RelabelWindowMillis);
  return out;
}

OrderedJson EncodeLLM(const LLMConfig& llm) {
  OrderedJson out = OrderedJson::object();
  PutString(out, "anthropicApiKey", llm.AnthropicAPIKey);
  PutString(out, "anthropicModel", llm.AnthropicModel);
  return out;
}

OrderedJson EncodeEpisodeBrowser(const EpisodeBrowserConfig& browser) {
  OrderedJson out = OrderedJson::object();
  PutStrings(out, "pinnedEpisodes", browser.PinnedEpisodes);
  // Of the two switches here, this one records an explicit false, while a false
  // fileTreeDefaultExpanded leaves no key.
  PutOptionalBool(out, "showLineNumbers", browser.ShowLineNumbers);
  PutBool(out, "fileTreeDefaultExpanded", browser.FileTreeDefaultExpanded);
  PutString(out, "syntaxTheme", browser.SyntaxTheme);
  return out;
}

OrderedJson EncodeDocSync(const DocSyncConfig& doc_sync) {
  OrderedJson out = OrderedJson::object();
  PutOptionalBool(out, "enabled", doc_sync.Enabled);
  // An empty list writes no key, just as an absent list does.
  if (doc_sync.WatchedDirs.has_value()) PutStrings(out, "watchedDirs", *doc_sync.WatchedDirs);
  return out;
}

OrderedJson EncodeSlack(const SlackConfig& slack) {
  OrderedJson out = OrderedJson::object();
  PutOptionalBool(out, "enabled", slack.Enabled);
  PutString(out, "oauthToken", slack.OAuthToken);
  PutString(out, "channel", slack.Channel);
  PutOptionalBool(out, "postExchangeDetails", slack.PostExchangeDetails);
  // A present record is written even if it encodes to an empty object, because DecodeSlack takes
  // the presence of the object as the sign to create the record.
  if (slack.DocSync.has_value()) out["docSync"] = EncodeDocSync(*slack.DocSync);
  return out;
}

OrderedJson EncodeCollab(const CollabConfig& collab) {
  OrderedJson out = OrderedJson::object();
  PutString(out, "livekitUrl", collab.LiveKitURL);
  PutString(out, "livekitApiKey", collab.LiveKitAPIKey);
  PutString(out, "livekitApiSecret", collab.LiveKitAPISecret);
  PutInt(out, "defaultTokenTtlMinutes", collab.DefaultTokenTTLMinutes);
  PutString(out, "orgId", collab.OrgID);
  PutString(out, "projectHash", collab.ProjectHash);
  return out;
}

// ---- Decoding -------------------------------------------------------------

// Reads the members of one JSON object into a record. A member that is
// missing or null leaves its field alone; one of the wrong type is an error.
class Reader {
 public:
  // Keeps a reference to the JSON object, not a copy, so the parsed tree must outlive this reader
  // and those made from it by Object. The path is the dotted prefix for error texts and is empty
  // at the root.
  Reader(const Json& object, std::string path) : object_(object), path_(std::move(path)) {}

  Status String(std::string_view key, std::string& out) const {
    const Json* value = Member(key);
    if (value == nullptr) return Ok();
    if (!value->is_string()) return TypeError(key, "a string", *value);
    out = value->get<std::string>();
    return Ok();
  }

  Status Int(std::string_view key, int64_t& out) const {
    const Json* value = Member(key);
    if (value == nullptr) return Ok();
    // The unsigned case comes first because a value above the signed maximum would not survive the
    // conversion below. For example, 9223372036854775808 fits 64 unsigned bits but is one more
    // than int64_t can hold, so it is refused. A negative number skips the range check, and a
    // fraction such as 1.5 ends in the type error.
    if (value->is_number_unsigned()) {
      if (value->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Failf("{}: number {} overflows an integer", Path(key), value->dump());
      }
    } else if (!value->is_number_integer()) {
      return TypeError(key, "an integer", *value);
    }
    out = value->get<int64_t>();
    return Ok();
  }

  Status OptionalInt(std::string_view key, std::optional<int64_t>& out) const {
    // Int also reports success for a missing member, so presence has to be tested first; otherwise
    // an absent key would come out as a set 0.
    if (Member(key) == nullptr) return Ok();
    int64_t value = 0;
    QUIRN_RETURN_IF_ERROR(Int(key, value));
    out = value;
    return Ok();
  }

  Status Bool(std::string_view key, bool& out) const {
    const Json* value = Member(key);
    if (value == nullptr) return Ok();
    if (!value->is_boolean()) return TypeError(key, "a boolean", *value);
    out = value->get<bool>();
    return Ok();
  }

  Status OptionalBool(std::string_view key, std::optional<bool>& out) const {
    // The same early test as in OptionalInt: without it a missing key would turn into an explicit
    // false.
    if (Member(key) == nullptr) return Ok();
    bool value = false;
    QUIRN_RETURN_IF_ERROR(Bool(key, value));
    out = value;
    return Ok();
  }

  Status Strings(std::string_view key, std::optional<std::vector<std::string>>& out) const {
    const Json* value = Member(key);
    if (value == nullptr) return Ok();
    if (!value->is_array()) return TypeError(key, "a list of strings", *value);
    // Collected apart from the output, so a bad item halfway through leaves the caller's list as
    // it was.
    std::vector<std::string> items;
    for (const Json& item : *value) {
      if (item.is_null()) {
        // A null item becomes an empty string rather than being dropped, so the other items keep
        // their positions.
        items.emplace_back();
      } else if (item.is_string()) {
        items.push_back(item.get<std::string>());
      } else {
        // Passes the item and not the list, so the message gives the type of the offending
        // element.
        return TypeError(key, "a list of strings", item);
      }
    }
    out = std::move(items);
    return Ok();
  }

  // Goes through the optional form to tell a missing key, which keeps the current list, from an
  // empty list, which replaces it.
  Status Strings(std::string_view key, std::vector<std::string>& out) const {
    std::optional<std::vector<std::string>> items;
    QUIRN_RETURN_IF_ERROR(Strings(key, items));
    if (items.has_value()) out = std::move(*items);
    return Ok();
  }

  // A nested object, or nullopt when the member is missing or null.
  Result<std::optional<Reader>> Object(std::string_view key) const {
    const Json* value = Member(key);
    if (value == nullptr) return std::optional<Reader>();
    if (!value->is_object()) return Fail(TypeError(key, "an object", *value).error());
    // The child carries the extended path, so an error two levels down reads like
    // "slack.docSync.enabled: expected a boolean, got string".
    return std::optional<Reader>(Reader(*value, Path(key)));
  }

 private:
  // The one place where null is made equal to missing; the typed readers above rely on it and test
  // just for a null pointer.
  const Json* Member(std::string_view key) const {
    const Json* value = base::json::Find(object_, key);
    if (value == nullptr || value->is_null()) return nullptr;
    return value;
  }

  std::string Path(std::string_view key) const {
    // The root has an empty path, so its keys appear without a leading dot.
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  Status TypeError(std::string_view key, std::string_view want, const Json& got) const {
    return Failf("{}: expected {}, got {}", Path(key), want, got.type_name());
  }

  const Json& object_;
  std::string path_;
};

// Like the decoders below, it stops at the first error and may leave earlier fields already
// overwritten. DecodeConfig then returns the error alone, so a half-filled record does not reach
// its caller.
Status DecodeActor(const Reader& in, ActorConfig& out) {
  QUIRN_RETURN_IF_ERROR(in.String("username", out.Username));
  return in.String("hostname", out.Hostname);
}

Status DecodeRemote(const Reader& in, RemoteConfig& out) {
  QUIRN_RETURN_IF_ERROR(in.Bool("enabled", out.Enabled));
  QUIRN_RETURN_IF_ERROR(in.String("url", out.URL));
  QUIRN_RETURN_IF_ERROR(in.Bool("allowInsecureFallback", out.AllowInsecureFallback));
  return in.OptionalInt("port", out.Port);
}

Status DecodeRename(const Reader& in, RenameConfig& out) {
  QUIRN_RETURN_IF_ERROR(in.Int("pendingCreateTTLMillis", out.PendingCreateTTLMillis));
  return in.Int("pendingDeleteTTLMillis", out.PendingDeleteTTLMillis);
}

Status DecodeCorrelation(const Reader& in, CorrelationConfig& out) {
  return in.Int("relabelWindowMillis", out.RelabelWindowMillis);
}

Status DecodeLLM(const Reader& in, LLMConfig& out) {
  QUIRN_RETURN_IF_ERROR(in.String("anthropicApiKey", out.AnthropicAPIKey));
  return in.String("anthropicModel", out.AnthropicModel);
}

Status DecodeEpisodeBrowser(const Reader& in, EpisodeBrowserConfig& out) {
  QUIRN_RETURN_IF_ERROR(in.Strings("pinnedEpisodes", out.PinnedEpisodes));
  QUIRN_RETURN_IF_ERROR(in.OptionalBool("showLineNumbers", out.ShowLineNumbers));
  QUIRN_RETURN_IF_ERROR(in.Bool("fileTreeDefaultExpanded", out.FileTreeDefaultExpanded));
  return in.String("syntaxTheme", out.SyntaxTheme);
}

Status DecodeDocSync(const Reader& in, DocSyncConfig& out) {
  QUIRN_RETURN_IF_ERROR(in.OptionalBool("enabled", out.Enabled));
  return in.Strings("watchedDirs", out.WatchedDirs);
}

Status DecodeSlack(const Reader& in, SlackConfig& out) {
  QUIRN_RETURN_IF_ERROR(in.OptionalBool("enabled", out.Enabled));
  QUIRN_RETURN_IF_ERROR(in.String("oauthToken", out.OAuthToken));
  QUIRN_RETURN_IF_ERROR(in.String("channel", out.Channel));
  QUIRN_RETURN_IF_ERROR(in.OptionalBool("postExchangeDetails", out.PostExchangeDetails));
  QUIRN_ASSIGN_OR_RETURN(std::optional<Reader> doc_sync, in.Object("docSync"));
  if (doc_sync.has_value()) {
    // Created before its members are read, so an empty "docSync" object still gives a present
    // record with default fields.
    out.DocSync.emplace();
    QUIRN_RETURN_IF_ERROR(DecodeDocSync(*doc_sync, *out.DocSync));
  }
  return Ok();
}

Status DecodeCollab(const Reader& in, CollabConfig& out) {
  QUIRN_RETURN_IF_ERROR(in.String("livekitUrl", out.LiveKitURL));
  QUIRN_RETURN_IF_ERROR(in.String("livekitApiKey", out.LiveKitAPIKey));
  QUIRN_RETURN_IF_ERROR(in.String("livekitApiSecret", out.LiveKitAPISecret));
  QUIRN_RETURN_IF_ERROR(in.Int("defaultTokenTtlMinutes", out.DefaultTokenTTLMinutes));
  QUIRN_RETURN_IF_ERROR(in.String("orgId", out.OrgID));
  return in.String("projectHash", out.ProjectHash);
}

// Decodes the nested object `key` with `decode` when it is there.
template <typename T, typename Decode>
Status DecodeNested(const Reader& in, std::string_view key, T& out, Decode decode) {
  // A missing or null section is no error and leaves the output untouched, while a section of
  // another type fails here before the decoder runs.
  QUIRN_ASSIGN_OR_RETURN(std::optional<Reader> nested, in.Object(key));
  if (!nested.has_value()) return Ok();
  return decode(*nested, out);
}

}  // namespace

std::string EncodeConfig(const Config& config) {
  OrderedJson out = OrderedJson::object();
  out["version"] = config.Version;
  out["projectRoot"] = config.ProjectRoot;
  PutInt(out, "servicePort", config.ServicePort);
  PutBool(out, "debug", config.Debug);
  PutBool(out, "ignoreHiddenDirectories", config.IgnoreHiddenDirectories);
  PutOptionalBool(out, "respectGitIgnore", config.RespectGitIgnore);
  PutBool(out, "disableMaterializer", config.DisableMaterializer);
  // These three sections are written even when they hold nothing but defaults. The ones below
  // appear only when they differ from a default record or, for the episode browser, when it is
  // present.
  out["actor"] = EncodeActor(config.Actor);
  out["remote"] = EncodeRemote(config.Remote);
  out["rename"] = EncodeRename(config.Rename);
  if (config.Correlation != CorrelationConfig{}) {
    out["correlation"] = EncodeCorrelation(config.Correlation);
  }
  if (config.LLM != LLMConfig{}) out["llm"] = EncodeLLM(config.LLM);
  if (config.EpisodeBrowser.has_value()) {
    out["episodeBrowser"] = EncodeEpisodeBrowser(*config.EpisodeBrowser);
  }
  if (config.Slack != SlackConfig{}) out["slack"] = EncodeSlack(config.Slack);
  if (config.Collab != CollabConfig{}) out["collab"] = EncodeCollab(config.Collab);
  return base::json::EncodeIndent(out, "  ");
}

Result<Config> DecodeConfig(std::string_view text) {
  QUIRN_ASSIGN_OR_RETURN(Json json, base::json::Parse(text));
  Config config;
  // A document that is just null counts as no settings and gives the default record.
  if (json.is_null()) return config;
  if (!json.is_object()) return Failf("expected an object, got {}", json.type_name());
  // Refers to the local tree above, which stays alive until the function returns. Keys that no
  // decoder asks for are ignored, and since EncodeConfig writes known fields only, they are gone
  // after a load and save.
  const Reader in(json, "");
  QUIRN_RETURN_IF_ERROR(in.String("version", config.Version));
  QUIRN_RETURN_IF_ERROR(in.String("projectRoot", config.ProjectRoot));
  QUIRN_RETURN_IF_ERROR(in.Int("servicePort", config.ServicePort));
  QUIRN_RETURN_IF_ERROR(in.Bool("debug", config.Debug));
  QUIRN_RETURN_IF_ERROR(in.Bool("ignoreHiddenDirectories", config.IgnoreHiddenDirectories));
  QUIRN_RETURN_IF_ERROR(in.OptionalBool("respectGitIgnore", config.RespectGitIgnore));
  QUIRN_RETURN_IF_ERROR(in.Bool("disableMaterializer", config.DisableMaterializer));
  QUIRN_RETURN_IF_ERROR(DecodeNested(in, "actor", config.Actor, DecodeActor));
  QUIRN_RETURN_IF_ERROR(DecodeNested(in, "remote", config.Remote, DecodeRemote));
  QUIRN_RETURN_IF_ERROR(DecodeNested(in, "rename", config.Rename, DecodeRename));
  QUIRN_RETURN_IF_ERROR(
      DecodeNested(in, "correlation", config.Correlation, DecodeCorrelation));
  QUIRN_RETURN_IF_ERROR(DecodeNested(in, "llm", config.LLM, DecodeLLM));
  // Not done with DecodeNested, because the field is optional and must be created only when the
  // object is there.
  QUIRN_ASSIGN_OR_RETURN(std::optional<Reader> browser, in.Object("episodeBrowser"));
  if (browser.has_value()) {
    config.EpisodeBrowser.emplace();
    QUIRN_RETURN_IF_ERROR(DecodeEpisodeBrowser(*browser, *config.EpisodeBrowser));
  }
  QUIRN_RETURN_IF_ERROR(DecodeNested(in, "slack", config.Slack, DecodeSlack));
  QUIRN_RETURN_IF_ERROR(DecodeNested(in, "collab", config.Collab, DecodeCollab));
  return config;
}

std::string ConfigPath(std::string_view project_root) {
  std::string path(project_root);
  // Adds a slash only where one is needed: "/work/app" and "/work/app/" both give
  // "/work/app/.quirn/config.json". An empty root gives the relative ".quirn/config.json" and not
  // a path from the filesystem root.
  if (!path.empty() && !path.ends_with('/')) path += '/';
  return path + ".quirn/config.json";
}

Result<Config> LoadConfig(std::string_view project_root) {
  auto text = base::ReadFile(ConfigPath(project_root));
  // A failed read is passed on as an error and not replaced by defaults, and its wording differs
  // from that of a parse failure, so the caller can tell the two apart.
  if (!text) return Fail(Wrap(text.error(), "failed to read config"));
  auto config = DecodeConfig(*text);
  if (!config) return Fail(Wrap(config.error(), "failed to parse config"));
  // A root stored in the file wins, even if it differs from the argument; the argument only fills
  // an empty one.
  if (config->ProjectRoot.empty()) config->ProjectRoot = std::string(project_root);
  return config;
}

Status SaveConfig(std::string_view project_root, const Config& config) {
  // Written beside the old file and renamed over it, so a failed save leaves
  // the previous settings intact, and the file always ends up owner-only.
  auto written =
      base::WriteFileAtomic(ConfigPath(project_root), EncodeConfig(config), kConfigFileMode);
  if (!written) return Fail(Wrap(written.error(), "failed to write config"));
  return Ok();
}

}  // namespace quirn::service
