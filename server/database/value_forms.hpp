#pragma once
// The text forms in which times are stored. Later read-back checks compare
// stored rows exactly, so each form is written identically every time.
//
// The zero time ("not set") is wallTime{}: it is stored as
// "0001-01-01 00:00:00 +0000 UTC", and both that text and the schema
// defaults' "0001-01-01 00:00:00+00:00" read back as wallTime{}. (The instant
// 1970-01-01T00:00:00Z itself is therefore not storable as a time value; no
// game time is ever that instant.)
#include "task/clock.hpp"
#include "task/error.hpp"

#include <string>
#include <string_view>

namespace qv {

// The DATETIME form of a time value, always in UTC:
// "2026-12-13 18:53:06.25 +0000 UTC" (up to nine fraction digits, trailing
// zeros dropped, no fraction when it is zero).
std::string formatDatabaseTime(wallTime t);
// Reads the DATETIME form (a trailing " m=..." note is ignored, any numeric
// offset is applied) and the default form "0001-01-01 00:00:00+00:00".
result<wallTime> parseDatabaseTime(std::string_view text);

// RFC 3339 in UTC with up to nine fraction digits: "2026-12-13T18:53:06.25Z".
// Used by the columns the program formats itself (world.clock_started,
// item_locations.reclaim_at, chat_history.time).
std::string formatRFC3339(wallTime t);
// Reads RFC 3339 text with a "Z" or a numeric offset.
result<wallTime> parseRFC3339(std::string_view text);

}  // namespace qv
