// The host's network reads in a process at its file-descriptor limit: each
// either answers or names the lack of resources, never a bad argument, and
// none of them loses the host state it could not read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net_fixture.h"
#include "platform/win/netioapi.h"
#include "testbed/descriptor_ceiling.h"
#include "testbed/sanitizer.h"

namespace {

using tessaline::testbed::descriptorCeiling;

class DescriptorLimit : public nettest::ClientNamespaceTest {};

TEST_F(DescriptorLimit, ReadsNameTheLackOfResourcesAndKeepTheHostState) {
  const uint64_t luid = eth().luid;
  win::MIB_IPINTERFACE_ROW set;
  win::InitializeIpInterfaceEntry(&set);
  set.Family = AF_INET;
  set.InterfaceLuid.Value = luid;
  ASSERT_EQ(win::GetIpInterfaceEntry(&set), win::ERROR_SUCCESS);
  set.Metric = 41;
  set.UseAutomaticMetric = false;
  set.SitePrefixLength = 0;
  ASSERT_EQ(win::SetIpInterfaceEntry(&set), win::ERROR_SUCCESS);

  struct call {
    const char* name;
    std::function<win::DWORD()> run;
  };
  const std::vector<call> calls = {
      {"GetIfEntry2",
       [&] {
         win::MIB_IF_ROW2 row{};
         row.InterfaceLuid.Value = luid;
         return win::GetIfEntry2(&row);
       }},
      {"GetIpInterfaceEntry",
       [&] {
         win::MIB_IPINTERFACE_ROW row;
         win::InitializeIpInterfaceEntry(&row);
         row.Family = AF_INET;
         row.InterfaceLuid.Value = luid;
         return win::GetIpInterfaceEntry(&row);
       }},
      {"GetIpForwardTable2",
       [] {
         win::PMIB_IPFORWARD_TABLE2 t = nullptr;
         win::DWORD code = win::GetIpForwardTable2(AF_INET, &t);
         if (t) win::FreeMibTable(t);
         return code;
       }},
      {"GetUnicastIpAddressTable",
       [] {
         win::PMIB_UNICASTIPADDRESS_TABLE t = nullptr;
         win::DWORD code = win::GetUnicastIpAddressTable(AF_INET, &t);
         if (t) win::FreeMibTable(t);
         return code;
       }},
  };
  // From none free to enough: every step of a call that opens descriptors
  // meets the limit at one of these counts. A sanitizer probes whether memory
  // is readable through a pipe of its own, so below two free descriptors it
  // reports our objects as broken; those rows run in the plain build.
  const int fewest = kSanitizedBuild ? 2 : 0;
  const int enough = 12;
  for (int free = fewest; free <= enough; ++free) {
    for (const call& c : calls) {
      SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(free) + " free");
      win::DWORD code;
      {
        descriptorCeiling ceiling(free);
        ASSERT_TRUE(ceiling.ok());
        code = c.run();
      }
      if (free == 0) {
        EXPECT_EQ(code, win::ERROR_NO_SYSTEM_RESOURCES);
      }
      if (free == enough) {
        EXPECT_EQ(code, win::ERROR_SUCCESS);
      }
      if (code != win::ERROR_SUCCESS) {
        EXPECT_EQ(code, win::ERROR_NO_SYSTEM_RESOURCES);
        EXPECT_EQ(base::winError(code).message(),
                  "Insufficient system resources exist to complete the requested service.");
      }
    }
  }

  win::MIB_IPINTERFACE_ROW after;
  win::InitializeIpInterfaceEntry(&after);
  after.Family = AF_INET;
  after.InterfaceLuid.Value = luid;
  ASSERT_EQ(win::GetIpInterfaceEntry(&after), win::ERROR_SUCCESS);
  EXPECT_EQ(after.Metric, 41u);
  EXPECT_FALSE(after.UseAutomaticMetric);
}

}  // namespace
