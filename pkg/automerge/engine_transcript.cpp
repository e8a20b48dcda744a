// Transcript documents: one document per agent session holding the session's
// Markdown under "content", created once and then brought to each new
// rendering by a text diff, so unchanged text keeps its history.
#include "pkg/automerge/engine.h"

namespace quirn::automerge {
namespace {

constexpr std::string_view kContent = "content";

}  // namespace

Result<ValueMap> AutomergeEngine::OpCreateDocument(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::string type = GetText(params, "type");
  constexpr std::string_view kRootTexts[] = {"sessionId", "title", "description"};
  std::map<std::string_view, std::string> texts;
  for (auto key : kRootTexts) texts[key] = GetText(params, key);
  std::string content;
  if (const ValueMap* schema = FindAs<ValueMap>(params, "initialSchema")) {
    if (type.empty()) type = GetText(*schema, "type");
    for (auto key : kRootTexts) {
      // An explicit parameter wins even when empty; the schema only fills gaps.
      if (params.contains(key)) continue;
      if (std::string v = GetText(*schema, key); !v.empty()) texts[key] = std::move(v);
    }
    content = GetText(*schema, kContent);
  }
  // The text crosses the C interface as a C string: a NUL would cut it short.
  if (content.find('\0') != std::string::npos) {
    return Fail("create_document: content holds a NUL byte");
  }

  auto id = GenerateNonCollidingDocumentID(episode);
  if (!id) return Fail(Wrap(id.error(), "create_document"));

  auto doc = ffi::NewDoc();
  if (!type.empty()) QUIRN_RETURN_IF_ERROR(doc->PutString(ffi::kRoot, "type", type));
  for (auto key : kRootTexts) {
    if (!texts[key].empty()) QUIRN_RETURN_IF_ERROR(doc->PutString(ffi::kRoot, key, texts[key]));
  }
  if (!content.empty()) {
    auto text = doc->PutObjectText(ffi::kRoot, kContent);
    if (!text) return Fail(Wrap(text.error(), "create_document: create content"));
    if (auto st = doc->UpdateText(*text, content); !st) {
      return Fail(Wrap(st.error(), "create_document: set content"));
    }
  }

  // Held from the moment the document becomes visible in the cache, so a
  // flush never saves it while it is being written here.
  QUIRN_ASSIGN_OR_RETURN(auto lock, LockDoc(episode, *id));
  {
    std::lock_guard engine_lock(mu_);
    if (shutdown_) return Fail(ErrEngineShutDown);
    documents_[episode][*id] = doc;
  }
  QUIRN_RETURN_IF_ERROR(SaveDoc(episode, *id, *doc));
  return ValueMap{{"status", "ok"}, {"documentId", *id}};
}

Result<ValueMap> AutomergeEngine::OpSetDocumentText(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::string id = GetText(params, "documentId");
  std::string new_text = GetText(params, "text");
  // As in create_document: a NUL would silently cut the text short.
  if (new_text.find('\0') != std::string::npos) {
    return Fail("set_document_text: text holds a NUL byte");
  }
  auto locked = GetOrLoadDocLocked(episode, id);
  if (!locked) return Fail(Wrap(locked.error(), "set_document_text"));
  ffi::Doc& doc = *locked->doc;
  doc.ResetDiffCursor();
  auto [text, present] = doc.GetObjID(ffi::kRoot, kContent);
  if (!present) {
    auto created = doc.PutObjectText(ffi::kRoot, kContent);
    if (!created) return Fail(Wrap(created.error(), "set_document_text: create content"));
    text = *created;
  }
  if (auto st = doc.UpdateText(text, new_text); !st) {
    return Fail(Wrap(st.error(), "set_document_text: update"));
  }
  if (auto st = SaveDoc(episode, id, doc); !st) {
    return Fail(Wrap(st.error(), "set_document_text: persist"));
  }
  return ValueMap{{"status", "ok"}};
}

Result<ValueMap> AutomergeEngine::OpGetDocumentProperty(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::string id = GetText(params, "documentId");
  std::string name = GetText(params, "propertyName");
  auto locked = GetOrLoadDocLocked(episode, id);
  if (!locked) return Fail(Wrap(locked.error(), "get_document_property"));
  ffi::Doc& doc = *locked->doc;
  Value value;
  if (name == kContent) {
    if (auto [obj, ok] = doc.GetObjID(ffi::kRoot, kContent); ok) {
      if (auto text = doc.Text(obj)) value = std::move(*text);
    }
  } else if (auto [s, ok] = doc.GetString(ffi::kRoot, name); ok) {
    value = std::move(s);
  } else if (auto [i, found] = doc.GetInt(ffi::kRoot, name); found) {
    value = i;
  }
  bool exists = !std::holds_alternative<std::monostate>(value.v);
  return ValueMap{{"status", "ok"}, {"exists", exists}, {"value", std::move(value)}};
}

}  // namespace quirn::automerge
