/*
 * Builds one row of a session listing as JSON, writing all four keys in this order even when a
 * value is empty.
 */
#include "tarnwick-cli/pkg/spi/provider.h"


namespace tarnwick::spi {

nlohmann::ordered_json ToJson(const SessionMetadata& metadata) {
  return nlohmann::ordered_json{{"session_id", metadata.SessionID},
                                {"created_at", metadata.CreatedAt},
                                {"slug", metadata.Slug},
                                {"name", metadata.Name}};
}

}  // namespace tarnwick::spi
