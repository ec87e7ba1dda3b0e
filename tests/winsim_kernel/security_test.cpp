#include "platform/win/sddl.h"
#include "platform/win/winbase_memory.h"
#include "platform/winsim/security_descriptor.h"
#include "tests/winsim_kernel/host_fixture.h"

namespace {

using winsim_test::W;

std::u16string roundTrip(const std::u16string& sddl, win::DWORD& error) {
  win::PSECURITY_DESCRIPTOR sd = nullptr;
  if (!win::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), 1, &sd, nullptr)) {
    error = win::GetLastError();
    return u"";
  }
  win::LPWSTR text = nullptr;
  win::ULONG len = 0;
  EXPECT_TRUE(win::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, 1, 0xFF, &text, &len));
  std::u16string out(text);
  EXPECT_EQ(len, out.size() + 1);
  // Both blocks belong to the local heap.
  EXPECT_EQ(win::LocalFree(text), nullptr);
  EXPECT_EQ(win::LocalFree(sd), nullptr);
  error = 0;
  return out;
}

TEST(SecurityTest, DescriptorTextRoundTripsInCanonicalForm) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
    win::DWORD error;
  };
  for (const Case& c : {
           Case{"D:P(A;;GA;;;SY)(A;;GA;;;BA)", "D:P(A;;GA;;;SY)(A;;GA;;;BA)", 0},
           Case{"O:BAG:BAD:P(A;;0x1f0001;;;SY)(A;;0x1F0001;;;BA)",
                "O:BAG:BAD:P(A;;0x1f0001;;;SY)(A;;0x1f0001;;;BA)", 0},
           Case{"O:S-1-5-32-544D:(A;OICI;0x1f01ff;;;S-1-1-0)", "O:BAD:(A;OICI;FA;;;WD)", 0},
           Case{"D:NO_ACCESS_CONTROL", "D:NO_ACCESS_CONTROL", 0},
           Case{"D:PAI(D;;GW;;;AU)(A;;GRGX;;;S-1-5-21-1-2-3-1001)",
                "D:PAI(D;;GW;;;AU)(A;;GRGX;;;S-1-5-21-1-2-3-1001)", 0},
           Case{"D:(A;;GA;;;XX)", nullptr, win::ERROR_NONE_MAPPED},
           Case{"D:(A;;QQ;;;SY)", nullptr, win::ERROR_INVALID_ACL},
           Case{"D:(A;;GA;;SY)", nullptr, win::ERROR_INVALID_ACL},
           Case{"X:(A;;GA;;;SY)", nullptr, win::ERROR_INVALID_PARAMETER},
       }) {
    SCOPED_TRACE(c.in);
    win::DWORD error = 0;
    auto out = roundTrip(W(c.in), error);
    if (c.out) {
      EXPECT_EQ(out, W(c.out));
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(SecurityTest, DescriptorPartsAreReadable) {
  win::PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(win::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      W("O:BAG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;WD)").c_str(), 1, &sd, nullptr));
  EXPECT_TRUE(win::IsValidSecurityDescriptor(sd));
  win::PSID owner = nullptr;
  win::BOOL defaulted = win::TRUE, present = win::FALSE;
  ASSERT_TRUE(win::GetSecurityDescriptorOwner(sd, &owner, &defaulted));
  EXPECT_FALSE(defaulted);
  uint8_t admins[win::SECURITY_MAX_SID_SIZE], system[win::SECURITY_MAX_SID_SIZE];
  win::DWORD size = 4;
  EXPECT_FALSE(win::CreateWellKnownSid(win::WinBuiltinAdministratorsSid, nullptr, admins, &size));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 16u);
  ASSERT_TRUE(win::CreateWellKnownSid(win::WinBuiltinAdministratorsSid, nullptr, admins, &size));
  size = sizeof system;
  ASSERT_TRUE(win::CreateWellKnownSid(win::WinLocalSystemSid, nullptr, system, &size));
  EXPECT_TRUE(win::EqualSid(owner, admins));
  EXPECT_FALSE(win::EqualSid(owner, system));

  win::PACL dacl = nullptr;
  ASSERT_TRUE(win::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  win::ACL_SIZE_INFORMATION info{};
  ASSERT_TRUE(win::GetAclInformation(dacl, &info, sizeof info, win::AclSizeInformation));
  EXPECT_EQ(info.AceCount, 3u);
  win::LPVOID ace = nullptr;
  ASSERT_TRUE(win::GetAce(dacl, 2, &ace));
  auto* allowed = static_cast<win::ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Mask, 0x80000000u);
  win::LPWSTR sidText = nullptr;
  ASSERT_TRUE(win::ConvertSidToStringSidW(&allowed->SidStart, &sidText));
  EXPECT_EQ(std::u16string(sidText), u"S-1-1-0");
  win::LocalFree(sidText);
  win::LocalFree(sd);

  // A null DACL is present but has no list.
  ASSERT_TRUE(win::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      W("D:NO_ACCESS_CONTROL").c_str(), 1, &sd, nullptr));
  ASSERT_TRUE(win::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr);
  ASSERT_TRUE(win::GetSecurityDescriptorOwner(sd, &owner, &defaulted));
  EXPECT_EQ(owner, nullptr);
  win::LocalFree(sd);
}

TEST(SecurityTest, AccessCheckByCallerIdentity) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  winsim::Caller plain{false, false, user}, admin{true, false, user},
      system{true, true, "S-1-5-18"};
  struct Case {
    const char* sddl;
    uint32_t desired;
    bool plain, admin, system;
  };
  for (const Case& c : {
           Case{"D:P(A;;GA;;;SY)(A;;GA;;;BA)", 0x80000000u, false, true, true},
           Case{"D:P(A;;GA;;;SY)", 0x80000000u, false, false, true},
           Case{"D:(A;;GR;;;WD)", 0x80000000u, true, true, true},
           Case{"D:(A;;GR;;;WD)", 0x40000000u, false, false, false},
           Case{"D:(A;;GA;;;S-1-5-21-1-2-3-1001)", 0x10000000u, true, true, false},
           // A deny entry for the Administrators group also binds a token
           // that holds the group only for denying.
           Case{"D:(D;;GA;;;BA)(A;;GA;;;AU)", 0x80000000u, false, false, false},
           Case{"D:(A;;GA;;;AU)(D;;GA;;;BA)", 0x80000000u, true, true, true},
           Case{"D:NO_ACCESS_CONTROL", 0x10000000u, true, true, true},
           Case{"D:", 0x80000000u, false, false, false},
       }) {
    SCOPED_TRACE(c.sddl);
    winsim::SecurityDescriptor sd;
    win::DWORD error = 0;
    ASSERT_TRUE(winsim::parseSddl(c.sddl, sd, error));
    EXPECT_EQ(winsim::accessAllowed(sd, c.desired, winsim::kPipeMapping, plain), c.plain);
    EXPECT_EQ(winsim::accessAllowed(sd, c.desired, winsim::kPipeMapping, admin), c.admin);
    EXPECT_EQ(winsim::accessAllowed(sd, c.desired, winsim::kPipeMapping, system), c.system);
  }
}

}  // namespace
