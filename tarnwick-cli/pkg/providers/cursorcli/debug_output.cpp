/*
 * Writes the records of one session to a debug folder, one JSON file each. The raw data is parsed
 * and the folder made first, as these are the steps whose failure goes back to the caller. Each
 * record, and after them each orphan, then goes through the same writer, which cuts it down to a
 * fixed set of keys and logs the outcome.
 */
#include "tarnwick-cli/pkg/providers/cursorcli/debug_output.h"

#include <fmt/format.h>

#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/spi/debug_dump.h"

namespace tarnwick::cursorcli {
namespace {

constexpr std::string_view kComponent = "cursorcli";

// The keys come out in this order whatever order the record has. A missing one is written as null,
// and other keys are dropped.
OrderedJson RecordObject(const OrderedJson& record) {
  OrderedJson out = OrderedJson::object();
  for (const char* key : {"rowid", "id", "data"}) {
    const OrderedJson* value = quirn::base::json::Find(record, key);
    out[key] = value != nullptr ? *value : OrderedJson();
  }
  return out;
}

// Only a number names a file; anything else in its place becomes 0.
std::string RowIDText(const OrderedJson& record) {
  const OrderedJson* rowid = quirn::base::json::Find(record, "rowid");
  // A rowid of 7 gives "7", while "7" as a string, 7.5 or a missing key gives "0".
  if (rowid == nullptr || !rowid->is_number_integer()) return "0";
  return rowid->dump();
}

void WriteRecord(const std::string& dir, const std::string& filename, const OrderedJson& record,
                 bool orphan) {
  const std::string path = quirn::base::path::Join(dir, filename);
  const std::string rowid_text = RowIDText(record);
  const std::string text = spi::EncodeDebugJSON(RecordObject(record));
  if (quirn::Status written = spi::WriteDebugFile(path, text); !written) {
    quirn::log::Debug(orphan ? "Failed to write orphan debug file" : "Failed to write debug file",
                      {{"component", kComponent}, {"path", path}, {"error", written.error()}});
    return;
  }
  quirn::log::Debug(orphan ? "Wrote orphan debug file" : "Wrote debug file",
                    {{"component", kComponent}, {"path", path}, {"rowid", rowid_text}});
}

}  // namespace

quirn::Status writeDebugOutput(std::string_view project_root, std::string_view session_id,
                               std::string_view raw_data, const std::vector<BlobRecord>& orphans) {
  quirn::Result<OrderedJson> records = quirn::base::json::ParseOrdered(raw_data);
  if (!records) return quirn::Fail(quirn::Wrap(records.error(), "failed to parse raw data"));
  // Valid JSON such as {} gets past the parser, so the shape is checked separately before the
  // loop.
  if (!records->is_array()) return quirn::Fail("failed to parse raw data: not a JSON array");
  quirn::Result<std::string> dir = spi::GetDebugDir(project_root, session_id);
  if (!dir) return quirn::Fail(quirn::Wrap(dir.error(), "failed to create debug directory"));
  if (quirn::Status made = spi::MakeDebugDir(*dir); !made) {
    return quirn::Fail(quirn::Wrap(made.error(), "failed to create debug directory"));
  }
  size_t n = 0;
  for (const OrderedJson& record : *records) {
    // Counting starts at 1: the third record with rowid 7 becomes 3-7.json. The count keeps names
    // apart when several records fall back to rowid 0.
    ++n;
    WriteRecord(*dir, fmt::format("{}-{}.json", n, RowIDText(record)), record, false);
  }
  for (const BlobRecord& orphan : orphans) {
    WriteRecord(*dir, fmt::format("orphan-{}.json", orphan.RowID), ToJson(orphan), true);
  }
  return quirn::Ok();
}

}  // namespace tarnwick::cursorcli
