// A fresh simulated host folder per test, and wide-string helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace winsim_files_test {

std::u16string wide(const std::string& s);
using tessaline::testing::readFile;
using tessaline::testing::writeFile;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path dir_;   // scratch files of the test
  std::filesystem::path host_;  // the simulated host's folder
};

}  // namespace winsim_files_test
