// The program's file helpers: whole-file reads, appends, and the one atomic
// writer every file of the local state goes through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaline {

// The whole file, or the error of reading it (a missing file or folder keeps
// its Windows code, tested with isNotExist).
base::Result<std::string> readWholeFile(const std::string& path);
bool isNotExist(const base::Error& err);

// At most maxBytes from the start of a plain file.
base::Result<std::string> readFileHead(const std::string& path, size_t maxBytes);
// The same, for a reader that must not be led elsewhere: the open itself
// refuses a link at path (one planted after any earlier check included)
// and anything but a plain file.
base::Result<std::string> readFileHeadNoLink(const std::string& path, size_t maxBytes);
// The last maxBytes of a plain file (all of a shorter one).
base::Result<std::string> readFileTail(const std::string& path, int64_t maxBytes);
// The size of a plain file; an error for a folder or a missing file.
base::Result<int64_t> fileSize(const std::string& path);
// One write at the end of the file, created when missing, so the lines of
// several processes never mix.
base::Error appendToFile(const std::string& path, std::string_view data);

// Writes data to a fresh temporary file beside path (".<stem>-<random>.tmp",
// the stem being path's name unless given), flushes it, and moves it over
// path with replace and write-through, so a power loss leaves the old or the
// new file whole. Nothing at path or at an old temporary name is followed
// or written through: a link there is replaced or left, never its target.
// A failed write leaves path untouched and removes the temporary file.
base::Error writeFileAtomic(const std::string& path, std::string_view data,
                            std::string_view tempStem = {});

// Moves a file over another, which it replaces.
base::Error moveFileReplacing(const std::string& from, const std::string& to);
// Removes a file; one that is not there counts as removed.
base::Error deleteFile(const std::string& path);

// Creates dir and its missing parents; folders that exist already stay.
base::Error makeFolderAll(const std::string& dir);

}  // namespace tessaline
