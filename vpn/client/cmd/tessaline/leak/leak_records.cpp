#include "vpn/client/cmd/tessaline/leak/leak_records.h"
