// Where the tests' tools and fixtures lie, found at run time from the
// running executable: the build folder holding it and the source tree that
// folder was configured from. Compiled-in absolute paths would differ
// between two clones of one commit, so their compilations would share no
// cache entry; paths relative to these two roots are the same in every clone.
#pragma once

#include <string>

namespace tessaline::testbed {

// The nearest folder above this executable that holds CMakeCache.txt.
const std::string& buildRoot();
// The source tree named in that folder's CMakeCache.txt.
const std::string& sourceRoot();

// relative under buildRoot() / sourceRoot(). The text lives as long as the
// process, so a forked child may pass it to exec without allocating.
const char* builtFile(const char* relative);
const char* sourceFile(const char* relative);

}  // namespace tessaline::testbed
