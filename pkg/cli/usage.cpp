// The usage text of a command.
#include <algorithm>

#include "pkg/cli/command.h"

namespace quirn::cli {
namespace {

// Assembles a command's usage text section by section, leaving out sections with nothing to show.
// UsageText opens each later section with a blank line and adds the one closing newline at the
// end. Its flag sections come from LocalLines and InheritedLines, which keep the visible flags
// that a lookup from the command still reaches and sort them by name with this comparison.
bool ByName(const FlagLine& a, const FlagLine& b) { return a.flag->name() < b.flag->name(); }

// A flag's short name is shown only while it still reaches that flag from
// `command`; a nearer flag may have taken the letter.
FlagLine LineFor(const Command& command, const Flag& flag) {
  return {&flag, flag.shorthand() != 0 && command.LookupShort(flag.shorthand()) == &flag};
}

std::vector<FlagLine> LocalLines(const Command& command) {
  std::vector<FlagLine> lines;
  for (const FlagSet* set : {&command.Flags(), &command.PersistentFlags()}) {
    for (const auto& flag : set->flags()) {
      // Compares the flag itself, not its name: a lookup that finds another flag of the same name
      // means this one is shadowed.
      if (!flag->hidden() && command.LookupFlag(flag->name()) == flag.get()) {
        lines.push_back(LineFor(command, *flag));
      }
    }
  }
  std::stable_sort(lines.begin(), lines.end(), ByName);
  return lines;
}

// The persistent flags of the ancestors that no nearer flag of the same name
// shadows.
std::vector<FlagLine> InheritedLines(const Command& command) {
  std::vector<FlagLine> lines;
  // Lookups start at `command`, not at the ancestor `c`. For history, the root's interactive flag
  // resolves to history's own and is dropped, while verbose stays.
  for (const Command* c = command.parent(); c != nullptr; c = c->parent()) {
    for (const auto& flag : c->PersistentFlags().flags()) {
      if (!flag->hidden() && command.LookupFlag(flag->name()) == flag.get()) {
        lines.push_back(LineFor(command, *flag));
      }
    }
  }
  std::stable_sort(lines.begin(), lines.end(), ByName);
  return lines;
}

// Removes one newline at most, so that the next section's two newlines leave exactly one blank
// line.
std::string WithoutFinalNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

std::string Command::UsageText() const {
  const std::vector<const Command*> children = VisibleChildren();
  std::string out = def_.long_help.empty() ? "" : def_.long_help + "\n\n";
  out += "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  if (!children.empty()) out += "\n  " + Path() + " [command]";

  if (!def_.aliases.empty()) {
    out += "\n\nAliases:\n  ";
    out += Name();
    for (const std::string& alias : def_.aliases) out += ", " + alias;
  }
  if (!def_.example.empty()) out += "\n\nExamples:\n" + def_.example;

  if (!children.empty()) {
    // The longest visible name sets the column. Under ignore that is `remove`, 6 characters, so
    // `add` gets three spaces of padding plus the separating one.
    size_t width = 0;
    for (const Command* child : children) width = std::max(width, child->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* child : children) {
      std::string name(child->Name());
      name.resize(width, ' ');
      out += "\n  " + name + " " + child->def().short_help;
    }
  }

  const std::vector<FlagLine> local = LocalLines(*this);
  if (!local.empty()) out += "\n\nFlags:\n" + WithoutFinalNewline(FormatFlagLines(local));
  const std::vector<FlagLine> inherited = InheritedLines(*this);
  if (!inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + WithoutFinalNewline(FormatFlagLines(inherited));
  }

  if (!children.empty()) {
    out += "\n\nUse \"" + Path() + " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

}  // namespace quirn::cli
