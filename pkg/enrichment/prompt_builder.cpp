/*
 * Builds the prompt by appending its sections to one string in a fixed order. The reply, the code
 * changes and the recent decisions leave no trace when empty, while the headings for the exchange,
 * the project and the task are written for every request. Cut bounds the user prompt, the reply
 * and the decision descriptions; file paths and diff lines go in at full length. The golden tests
 * compare the text byte for byte, so a changed word or line feed here needs a changed golden.
 */
#include "pkg/enrichment/prompt_builder.h"

#include <fmt/format.h>

#include <string_view>

#include "pkg/base/strings.h"

namespace quirn::enrichment {
namespace {

constexpr size_t kPromptBytes = 300;
constexpr size_t kReplyBytes = 500;
constexpr size_t kDescriptionBytes = 100;
constexpr size_t kFilesShown = 5;
constexpr size_t kDiffLinesShown = 5;

// At most `max` bytes, never half a character, and "..." when cut.
std::string Cut(std::string_view text, size_t max) {
  // Text of exactly the limit is returned whole and unmarked.
  if (text.size() <= max) return std::string(text);
  // The mark comes on top of the limit: a prompt of 301 single-byte characters becomes 300 bytes
  // and three dots.
  return std::string(base::CutAtCharBoundary(text, max)) + "...";
}

}  // namespace

std::string PromptBuilder::BuildEnrichmentPrompt(const EnrichmentRequest& r) const {
  std::string p = "You are analyzing a software development decision.\n\n";

  p += "## Exchange Context\n";
  p += "User Prompt: " + Cut(r.UserPrompt, kPromptBytes) + "\n";
  p += "Agent: " + r.AgentType + "\n";
  p += "\n";
  if (!r.AgentReply.empty()) {
    p += "Agent Response (summary): " + Cut(r.AgentReply, kReplyBytes) + "\n\n";
  }

  if (!r.FileChanges.empty()) {
    p += "## Code Changes\n";
    p += "Files Changed:\n";
    for (size_t i = 0; i < r.FileChanges.size() && i < kFilesShown; ++i) {
      const FileChange& f = r.FileChanges[i];
      p += "- " + f.FilePath + " (" + f.ChangeType;
      // One count above zero is enough to show both, as in "+3/-0 lines". With both zero, as for a
      // pure rename, only the change type stands in the brackets.
      if (f.LinesAdded > 0 || f.LinesRemoved > 0) {
        p += fmt::format(", +{}/-{} lines", f.LinesAdded, f.LinesRemoved);
      }
      p += ")\n";
      if (!f.TopDiff.empty()) {
        // Empty lines count towards the five but are not written.
        std::string_view rest = f.TopDiff;
        for (size_t n = 0; n < kDiffLinesShown; ++n) {
          const size_t nl = rest.find('\n');
          const std::string_view line = rest.substr(0, nl);
          if (!line.empty()) p += "  " + std::string(line) + "\n";
          // Must come before the prefix is removed: on the last line there is no line feed, and
          // npos + 1 wraps to 0, so the same line would be written again.
          if (nl == std::string_view::npos) break;
          rest.remove_prefix(nl + 1);
        }
      }
    }
    // Tells the model that the list is partial: of seven files five are listed, followed by "...
    // and 2 more files".
    if (r.FileChanges.size() > kFilesShown) {
      p += fmt::format("... and {} more files\n", r.FileChanges.size() - kFilesShown);
    }
    p += "\n";
  }

  if (!r.RecentDecisions.empty()) {
    p += "## Recent Context\n";
    for (const RecentDecision& d : r.RecentDecisions) {
      p += "Previous decision (" + d.TimeSince + "): " + Cut(d.Description, kDescriptionBytes) +
           "\n";
    }
    p += "\n";
  }

  p += "## Project Context\n";
  if (!r.ProjectContext.TechStack.empty()) {
    std::string stack;
    for (const std::string& t : r.ProjectContext.TechStack) {
      if (!stack.empty()) stack += ", ";
      stack += t;
    }
    p += "Tech Stack: " + stack + "\n";
  }
  // A count of zero is left out rather than stated as a fact about the project.
  if (r.ProjectContext.TotalFiles > 0) {
    p += fmt::format("Total Files: {}\n", r.ProjectContext.TotalFiles);
  }
  if (r.ProjectContext.RelatedFiles > 0) {
    p += fmt::format("Related Files: {}\n", r.ProjectContext.RelatedFiles);
  }
  p += "\n";

  p += "## Task\n";
  p += "Generate a structured decision card in JSON format:\n\n";
  p += "{\n";
  p += "  \"title\": \"One-sentence title (10 words max)\",\n";
  p += "  \"intent\": \"2-3 sentences explaining WHY this decision was made\",\n";
  p += "  \"approach\": \"1-2 sentences on HOW it was implemented\",\n";
  p += "  \"impact\": \"1-2 sentences on what this enables\",\n";
  p += "  \"tags\": [\"3-5 relevant tags\"],\n";
  p += "  \"phase\": \"Suggested phase name (2-3 words)\",\n";
  p += "  \"complexity\": \"low | medium | high\"\n";
  p += "}\n\n";
  p += "Output only valid JSON, no markdown.\n";
  return p;
}

}  // namespace quirn::enrichment
