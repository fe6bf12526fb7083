#pragma once
// The fuzz targets: plain functions in libFuzzer's form (bytes in, 0 out;
// a fault aborts), so that the fuzzer build links each one behind
// LLVMFuzzerTestOneInput and the ordinary build replays every corpus file
// through the same function.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qv {

using fuzzTarget = int (*)(const std::uint8_t* data, std::size_t size);

// Frame reading: the first byte is the size of the pieces the stream hands
// out (0: all at once), the rest the stream.
int fuzzFrames(const std::uint8_t* data, std::size_t size);
// The login conversation over a small world database, input as for frames.
int fuzzLogin(const std::uint8_t* data, std::size_t size);
// The credential payload of a list request: the whole packet.
int fuzzCredentials(const std::uint8_t* data, std::size_t size);
// The command line: one argument per line.
int fuzzOptions(const std::uint8_t* data, std::size_t size);
// The game-content loader on a small tree: the first line names the file
// replaced, the rest is its text.
int fuzzGameData(const std::uint8_t* data, std::size_t size);
// The resource database reader: a 32-bit little-endian index length, the
// index, then the data file.
int fuzzResourceDatabase(const std::uint8_t* data, std::size_t size);
// An HTTP request as the servers read it (first byte: piece size as for
// frames), then the target's clean form.
int fuzzHTTPRequest(const std::uint8_t* data, std::size_t size);
// Later-layout translation both ways (tests/protocol/fuzz_target_packet.hpp).
int fuzzTargetPacket(const std::uint8_t* data, std::size_t size);
// Game messages through the dispatch table into a zone with players, NPCs and
// items (world_message_target.cpp describes the input).
int fuzzWorldMessage(const std::uint8_t* data, std::size_t size);
// The browser's flattened resource index: the whole input is the index file.
int fuzzResourceIndex(const std::uint8_t* data, std::size_t size);
// The compaction of uploaded profiles: the whole input is the batch.
int fuzzProfileJSON(const std::uint8_t* data, std::size_t size);
// Chat frames, the login and every client packet through a chat state with
// two persons (chat_frames_target.cpp describes the input).
int fuzzChatFrames(const std::uint8_t* data, std::size_t size);

// A browser's messages on a stream socket against one stream
// (stream_input_target.cpp describes the input).
int fuzzStreamInput(const std::uint8_t* data, std::size_t size);

// Console form bodies and table query strings: the first byte picks which
// (admin_forms_target.cpp describes the input).
int fuzzAdminForms(const std::uint8_t* data, std::size_t size);
// The SQL console's statement splitter over any text.
int fuzzSQLSplit(const std::uint8_t* data, std::size_t size);
// The console map's feed queries: the whole input is the query string
// (console_query_target.cpp describes the checks).
int fuzzConsoleQuery(const std::uint8_t* data, std::size_t size);
// The character editor's form body through the editor's reading.
int fuzzPlayerForm(const std::uint8_t* data, std::size_t size);
// The import of unassigned items against a small database of items and
// container rows (item_import_target.cpp describes the input).
int fuzzItemImport(const std::uint8_t* data, std::size_t size);
// The item page's property and assignment forms against a small world
// (item_form_target.cpp describes the input).
int fuzzItemForm(const std::uint8_t* data, std::size_t size);
// The strict YAML reader over one item record: the whole input is the text.
int fuzzItemYAML(const std::uint8_t* data, std::size_t size);
// The item icon conversion over arbitrary bytes.
int fuzzIconPNG(const std::uint8_t* data, std::size_t size);
// The browser's account, creation and password forms: the first byte picks
// the form (account_form_target.cpp describes the input).
int fuzzAccountForm(const std::uint8_t* data, std::size_t size);
// The client packets of the creation conversation: the whole input is the
// stream the creator sends.
int fuzzCreationPackets(const std::uint8_t* data, std::size_t size);

struct namedFuzzTarget {
  std::string_view name;  // the corpus folder's name
  fuzzTarget run;
};
const std::vector<namedFuzzTarget>& fuzzTargets();

}  // namespace qv
