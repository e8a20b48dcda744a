#include "pkg/tui/highlight.h"

#include <srchilite/instances.h>
#include <srchilite/langmap.h>
#include <srchilite/languageinfer.h>
#include <srchilite/settings.h>
#include <srchilite/sourcehighlight.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>

namespace quirn::tui {
namespace {

constexpr const char* kOutputLang = "esc256.outlang";
constexpr const char* kFallbackStyle = "esc256.style";
constexpr const char* kPlainLang = "nohilite.lang";

std::atomic<int> runs{0};

// One highlighter for the process: it keeps every language it has built, so
// only the first file of a language pays for reading its definition.
struct Highlighter {
  std::mutex mu;
  std::unique_ptr<srchilite::SourceHighlight> engine;
  std::unique_ptr<srchilite::LangMap> langs;
  std::string error;  // why the engine could not be made
};

std::unique_ptr<srchilite::SourceHighlight> makeEngine(const std::string& style) {
  auto engine = std::make_unique<srchilite::SourceHighlight>(kOutputLang);
  engine->setStyleFile(style);
  // The terminal output is a fragment, not a document, and tabs stay tabs.
  engine->setGenerateEntireDoc(false);
  engine->initialize();
  return engine;
}

Highlighter& highlighter() {
  static Highlighter* h = [] {
    auto* made = new Highlighter;
    const std::string ours = QUIRN_TUI_STYLE_FILE;
    std::error_code ec;
    if (std::filesystem::is_regular_file(ours, ec)) {
      try {
        made->engine = makeEngine(ours);
      } catch (const std::exception&) {
        made->engine.reset();
      }
    }
    try {
      if (!made->engine) made->engine = makeEngine(kFallbackStyle);
      made->langs =
          std::make_unique<srchilite::LangMap>(srchilite::Settings::retrieveDataDir(), "lang.map");
      made->langs->open();
    } catch (const std::exception& e) {
      made->engine.reset();
      made->error = e.what();
    }
    return made;
  }();
  return *h;
}

// The language definition for the file: by its name, else by its content,
// else plain text.
std::string languageFor(Highlighter& h, const std::string& file_name, const std::string& text) {
  const std::string base = std::filesystem::path(file_name).filename().string();
  if (!base.empty()) {
    std::string by_name = h.langs->getMappedFileNameFromFileName(base);
    if (!by_name.empty()) return by_name;
  }
  srchilite::LanguageInfer infer;
  std::istringstream in(text);
  const std::string lang = infer.infer(in);
  if (!lang.empty()) {
    std::string by_content = h.langs->getMappedFileName(lang);
    if (!by_content.empty()) return by_content;
  }
  return kPlainLang;
}

}  // namespace

Result<std::string> highlightContent(std::string_view content, const std::string& fileName) {
  Highlighter& h = highlighter();
  std::lock_guard lock(h.mu);
  ++runs;
  if (!h.engine) return Failf("syntax highlighter unavailable: {}", h.error);
  const std::string text(content);
  try {
    const std::string lang = languageFor(h, fileName, text);
    std::istringstream in(text);
    std::ostringstream out;
    h.engine->highlight(in, out, lang);
    return out.str();
  } catch (const std::exception& e) {
    return Failf("highlight {}: {}", fileName, e.what());
  } catch (...) {
    return Failf("highlight {}: unknown failure", fileName);
  }
}

int highlightRunsForTesting() { return runs.load(); }

}  // namespace quirn::tui
