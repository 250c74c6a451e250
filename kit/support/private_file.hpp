#pragma once

// Files the system keeps: JSON written to a 0600 temporary file that atomically replaces the
// target, in folders created 0700; a file that cannot be used is moved aside with the Unix time
// in its name, so nothing is lost.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "e2e/bytes.hpp"

namespace veltrimora::PrivateFile {

namespace fs = std::filesystem;

// Creates the folder and its missing parents with mode 0700. Throws std::system_error.
void ensureFolder(const fs::path& folder);
// The same, and a folder of this user's that was already there is closed to others too (its group
// and other permissions removed), as it would have been had it been created here; another
// user's folder is left as it is. Throws std::system_error.
void ensurePrivateFolder(const fs::path& folder);

// Writes the bytes to a temporary 0600 file beside the target, flushes it and renames it over
// the target: readers see the old or the new file, never a mix. Creates the folder as above.
// Throws std::system_error; on failure the target is unchanged and no temporary is left.
void writeAtomically(const fs::path& target, const Bytes& bytes);
// The same through a temporary file of the given name (in the target's folder), made afresh:
// whatever had that name before is removed first. Without `flush` the bytes are not forced to
// the disk before the rename: readers still see the old file or the new one whole, and the
// writer never waits for a busy disk (for snapshots that are rewritten anyway).
void writeAtomically(const fs::path& target, const Bytes& bytes, const fs::path& temporary,
                     bool flush = true);

// The same, but an existing target is never replaced: false then, the target unchanged. Two
// writers racing for one name agree on whichever file came first.
bool createAtomically(const fs::path& target, const Bytes& bytes);

enum class ReadStatus { ok, missing, unreadable };
struct ReadResult {
    ReadStatus status;
    Bytes bytes;  // only for ok
};
ReadResult read(const fs::path& file);

// Renames "<folder>/<stem>.json" to "<folder>/<stem>.broken-<seconds>.json". Returns the new
// path, or nothing when the rename failed. An earlier file of that name is never replaced:
// the move fails instead, so no broken file the user may want is lost.
std::optional<fs::path> moveAside(const fs::path& file, std::int64_t unixSeconds);
// The same, telling why the move failed.
std::optional<fs::path> moveAside(const fs::path& file, std::int64_t unixSeconds,
                                  std::error_code& error);

// The name moveAside gives: "config.json" -> "config.broken-<seconds>.json".
fs::path brokenName(const fs::path& file, std::int64_t unixSeconds);

std::int64_t nowUnixSeconds();

}  // namespace veltrimora::PrivateFile
