// The diff screen (4): two versions of the current file, or a version and
// the working copy, side by side; between two stored versions also patch
// by patch beside the timeline of operations, and with the legend of the
// exchanges whose marks the patches carry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/client/records.h"
#include "pkg/term/msg.h"
#include "pkg/term/style.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

// The texts of one load arrive in these; `request` is the load they answer,
// and answers of an earlier load are dropped.
struct diff1ContentMsg {
  std::shared_ptr<const std::string> content;
  uint64_t request = 0;
};
struct diff2ContentMsg {
  std::shared_ptr<const std::string> content;
  uint64_t request = 0;
};
struct diffContentPairMsg {
  std::shared_ptr<const std::string> before;
  std::shared_ptr<const std::string> after;
  std::shared_ptr<const std::vector<client::TextPatch>> patches;
  uint64_t request = 0;
};
// The digest screen compares a file's first and latest versions.
struct viewDiffFromDigestMsg {
  std::string FilePath;
};

// Sets up versions `base` and `target` (0 or less: the working copy) and
// fetches their texts: one GetDiff for two versions, two loads otherwise.
Cmd loadDiffContent(Model& m, int base, int target);
Cmd handleDiffContentPairMsg(Model& m, const diffContentPairMsg& msg);
Cmd handleDiff1ContentMsg(Model& m, const diff1ContentMsg& msg);
Cmd handleDiff2ContentMsg(Model& m, const diff2ContentMsg& msg);
Cmd handleViewDiffFromDigestMsg(Model& m, const viewDiffFromDigestMsg& msg);

// What the history handler loads on this screen once the history arrived:
// the pair the start options (or the digest) ask for.
Cmd loadDiffForHistory(Model& m);
// Drops the diff shown, so a new one never opens on an old one's texts.
void clearDiff(Model& m);
// The show screen's diff key: the shown version against its neighbour, or
// the only version against the working copy.
Cmd openDiffFromShow(Model& m);

std::string viewDiff(const Model& m);
Cmd updateDiff(Model& m, const term::KeyMsg& key);

// The viewport's content: the step view in step mode, else the diff.
std::string renderActiveDiff(const Model& m);
std::string renderDiffContent(const Model& m);
std::string renderProvenanceLegend(const Model& m);
std::string renderStepContent(const Model& m);

// The patches applied in order, positions in code points.
std::string applyTextPatches(std::string_view text, const std::vector<client::TextPatch>& patches,
                             size_t count = SIZE_MAX);
std::string buildOperationTimeline(const std::vector<client::TextPatch>& patches, int current);
// `patch` null for the base step.
std::string buildStepSummary(int step, const client::TextPatch* patch, std::string_view before);
std::string describePatchShort(const client::TextPatch& patch);
// Quoted, cut to 37 bytes and "..." when longer than 40.
std::string summarizeLiteral(std::string_view text);
std::string truncateVisual(std::string_view text, int width);
std::string truncateTimelineLine(std::string_view text);
term::Style styleForAction(std::string_view action);

}  // namespace quirn::tui
