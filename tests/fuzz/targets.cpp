/*
 * Pairs the name of each fuzz target with its function, so that a runner such as the replay
 * program can pick one by its command-line text.
 */
#include "fuzz_targets.hpp"

namespace qv {

// The table is built on the first call and later calls return the same one, so the reference
// outlives the call.
const std::vector<namedFuzzTarget>& fuzzTargets() {
  // Keep names unique: replay scans to the end, so the later of two equal names would run.
  static const std::vector<namedFuzzTarget> targets = {
      {"frames", fuzzFrames},
      {"login", fuzzLogin},
      {"credentials", fuzzCredentials},
      {"options", fuzzOptions},
      {"gamedata", fuzzGameData},
      {"resource_database", fuzzResourceDatabase},
      {"http_request", fuzzHTTPRequest},
      {"target_packet", fuzzTargetPacket},
      {"world_message", fuzzWorldMessage},
      {"resource_index", fuzzResourceIndex},
      {"profile_json", fuzzProfileJSON},
      {"chat_frames", fuzzChatFrames},
      {"stream_input", fuzzStreamInput},
      {"admin_forms", fuzzAdminForms},
      {"sql_split", fuzzSQLSplit},
      {"console_query", fuzzConsoleQuery},
      {"player_form", fuzzPlayerForm},
      {"icon_png", fuzzIconPNG},
      {"account_form", fuzzAccountForm},
      {"creation_packets", fuzzCreationPackets},
      {"item_import", fuzzItemImport},
      {"item_yaml", fuzzItemYAML},
      {"item_form", fuzzItemForm},
  };
  return targets;
}

}  // namespace qv
