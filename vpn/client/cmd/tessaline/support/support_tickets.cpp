#include "vpn/client/cmd/tessaline/support/support_tickets.h"
