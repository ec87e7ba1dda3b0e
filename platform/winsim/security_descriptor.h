// Security descriptors of the simulated host's named objects: parsed from and
// written back to the descriptor text, laid out in the self-relative binary
// form the Windows calls hand out, and checked against a process's identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/securitybaseapi.h"

namespace winsim {

struct Ace {
  uint8_t type = win::ACCESS_ALLOWED_ACE_TYPE;
  uint8_t flags = 0;
  uint32_t mask = 0;
  std::string sid;  // "S-1-..."
  friend bool operator==(const Ace&, const Ace&) = default;
};

struct Acl {
  std::vector<Ace> entries;
  friend bool operator==(const Acl&, const Acl&) = default;
};

struct SecurityDescriptor {
  uint16_t control = 0;  // SE_* bits other than the present/self-relative ones
  std::optional<std::string> owner;
  std::optional<std::string> group;
  bool daclPresent = false;
  std::optional<Acl> dacl;  // present but empty optional: a null DACL
  bool saclPresent = false;
  std::optional<Acl> sacl;
};

// Text to descriptor; false with the Windows error code on bad syntax.
bool parseSddl(std::string_view text, SecurityDescriptor& out, win::DWORD& error);
// Descriptor to text, the parts chosen by SECURITY_INFORMATION bits. The form
// is canonical: two descriptors that mean the same give the same text.
std::string toSddl(const SecurityDescriptor& sd, win::DWORD info = 0xFF);

// The self-relative binary form and back.
std::vector<uint8_t> toSelfRelative(const SecurityDescriptor& sd);
bool fromSelfRelative(const void* blob, SecurityDescriptor& out);

// SIDs as text and binary.
bool parseSidString(std::string_view text, std::vector<uint8_t>& out);
std::optional<std::string> sidToString(const void* sid);
// "SY", "BA", ... or "S-1-..." to the "S-1-..." form; nullopt when unknown.
std::optional<std::string> sidFromSddlToken(std::string_view token);
// The two-letter name of a well-known SID, else the SID itself.
std::string sidTokenText(const std::string& sid);

// Who asks for access.
struct Caller {
  bool elevated = false;
  bool system = false;
  std::string userSid;
};
Caller currentCaller();

// How generic rights map onto an object type's own rights.
struct GenericMapping {
  uint32_t read = 0, write = 0, execute = 0, all = 0;
};
inline constexpr GenericMapping kMutexMapping{0x00020001, 0x00020000, 0x00120000, 0x001F0001};
inline constexpr GenericMapping kEventMapping{0x00020001, 0x00020002, 0x00120000, 0x001F0003};
inline constexpr GenericMapping kPipeMapping{0x00120089, 0x00120116, 0x001200A0, 0x001F01FF};

uint32_t mapGeneric(uint32_t mask, const GenericMapping& mapping);
// The DACL check: every requested right must be granted by an allow entry of
// a trustee the caller matches before a deny entry takes it away.
bool accessAllowed(const SecurityDescriptor& sd, uint32_t desired, const GenericMapping& mapping,
                   const Caller& caller);

// The descriptor an object gets when created with these attributes by the
// current process: missing owner, group and DACL filled from the creator's
// defaults, each marked defaulted in the control bits. Fails with ERROR_INVALID_OWNER when a
// process that is not elevated names the Administrators group as owner,
// ERROR_INVALID_SECURITY_DESCR on a bad blob. Generic rights in the entries are mapped to the
// type's own, as Windows stores them.
bool objectDescriptor(const win::SECURITY_ATTRIBUTES* attributes, const GenericMapping& mapping,
                      SecurityDescriptor& out, win::DWORD& error);

// The control bits that say a part came from the creator's defaults; the
// descriptor text cannot carry them, so objects keep them beside it.
inline constexpr uint16_t kDefaultedControl =
    win::SE_OWNER_DEFAULTED | win::SE_GROUP_DEFAULTED | win::SE_DACL_DEFAULTED;

// Objects whose security GetSecurityInfo reads.
class Securable {
 public:
  virtual ~Securable() = default;
  // Canonical descriptor text; nullopt when the object is gone.
  virtual std::optional<std::string> securityDescriptorText() const = 0;
  // Which of the kDefaultedControl bits the object's descriptor carries.
  virtual uint16_t defaultedControl() const { return 0; }
};

}  // namespace winsim
